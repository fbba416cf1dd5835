# Sourced by the scripts that run tests (scripts/test, test-sanitizers,
# test-windows), by scripts/leftovers and by own-netns: what marks a test run
# and what its tests name.
#
# KESTRELON_TEST_RUN        every process started under the run carries it in
#                           its environment (children inherit it), so that
#                           what outlives the run can be told from the
#                           machine's other processes.
# KESTRELON_TEST_NETNS_PREFIX
#                           every named network namespace a test makes
#                           (`ip netns add`) starts with it. A test that makes
#                           one takes its name from this variable and nothing
#                           else; from C++: kestrelon::testing::NamespaceName().
#
# A run started by hand (ctest alone) gets a marker per test program.
: "${KESTRELON_TEST_RUN:=run-$$-$(od -An -N4 -tu4 /dev/urandom | tr -d " ")}"
export KESTRELON_TEST_RUN
export KESTRELON_TEST_NETNS_PREFIX="kt-$KESTRELON_TEST_RUN-"
