#!/usr/bin/env bash
# scripts/leftovers names what a run left and nothing else: a run whose
# marker is this test's own finds the namespace and the process left with
# its marks, and passes over a namespace and a process that another program
# made meanwhile (which it neither names nor touches).
#
#   leftovers_test.sh   (as root: it makes named network namespaces)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
leftovers=$here/../../scripts/leftovers
source "$here/test-run.sh"
[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root to make named network namespaces" >&2; exit 1; }

# The checked run's marks lie under this run's own, so that whatever this test
# fails to remove is still this run's leftover.
run=$KESTRELON_TEST_RUN-checked
mine=$(KESTRELON_TEST_RUN=$run bash -c 'source "$1"; echo "$KESTRELON_TEST_NETNS_PREFIX"' - "$here/test-run.sh")c1
foreign=${KESTRELON_TEST_NETNS_PREFIX}other-program
foreign_pid= mine_pid=
cleanup() {
  kill -KILL $foreign_pid $mine_pid 2>/dev/null
  ip netns delete "$mine" 2>/dev/null
  ip netns delete "$foreign" 2>/dev/null
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

check() {  # check WHAT: runs leftovers for the checked run, from within it as a run does
  out=$(KESTRELON_TEST_RUN=$run bash "$leftovers" "$run" 2>&1)
  code=$?
  echo "--- $1: exit $code"
  echo "$out"
}

# Nothing of the run is left, while another program's namespace and process
# come and stay.
ip netns add "$foreign"
sleep 300 &
foreign_pid=$!
check "another program's namespace and process only"
[ $code -eq 0 ] || fail "a clean run failed for what it did not make"
grep -q '^leftovers: none$' <<<"$out" || fail "a clean run was not reported clean"

# A test of the run left a namespace and a process behind.
ip netns add "$mine"
KESTRELON_TEST_RUN=$run sleep 300 &
mine_pid=$!
check "the run's own namespace and process beside another program's"
[ $code -eq 1 ] || fail "what the run left did not fail it"
grep -q "^leftover network namespace $mine\$" <<<"$out" || fail "the run's namespace was not named"
grep -q "^leftover process $mine_pid " <<<"$out" || fail "the run's process was not named"
grep -q "$foreign\|process $foreign_pid " <<<"$out" && fail "another program's namespace or process was named"
ip netns list | grep -q "^$mine\b" && fail "the run's namespace is still there"
kill -0 $mine_pid 2>/dev/null && [ "$(ps -o stat= -p $mine_pid)" != Z ] && fail "the run's process still runs"
ip netns list | grep -q "^$foreign\b" || fail "another program's namespace was removed"
kill -0 $foreign_pid 2>/dev/null || fail "another program's process was ended"

((failed)) && exit 1
echo "passed"
