#!/usr/bin/env bash
# `cmake --install` lays the client out as its package does, and the
# installed headless client, started through a link as bin/kestrelon starts
# the window, finds its program folder from its real path: without an engine
# the message names lib/kestrelon; with the stand-in engine put there it
# connects through the devpanel.
#
#   install_test.sh BUILD_DIR FAKE_ENGINE DEVPANEL CODES_FILE
#
# KEEP=1 leaves the work folder in place for a look.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 engine=$2 devpanel=$3 codes=$4

work=$(mktemp -d)
panel_pid= client_pid= to_client=
cleanup() {
  [ -n "$to_client" ] && exec {to_client}>&-
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/out" ] && { echo "--- client output" >&2; cat "$work/out" >&2; }
  exit 1
}

prefix=$work/usr
# The client's package only: the engine is a package of its own.
cmake --install "$build" --prefix "$prefix" --component client >/dev/null

# Every installed file, and nothing else.
want=(
  bin/kestrelon
  lib/kestrelon/kestrelon
  lib/kestrelon/kestrelon-headless
  share/applications/kestrelon.desktop
  share/doc/kestrelon/README.md
  share/doc/kestrelon/changelog.gz
  share/doc/kestrelon/copyright
  share/icons/hicolor/scalable/apps/kestrelon.svg
  share/man/man1/kestrelon.1.gz
)
for size in 16 22 24 32 48 64 128 256; do want+=("share/icons/hicolor/${size}x${size}/apps/kestrelon.png"); done
diff <(printf '%s\n' "${want[@]}" | sort) <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) ||
  fail "installed files differ from the list above (< wanted, > installed)"
[ "$(readlink "$prefix/bin/kestrelon")" = ../lib/kestrelon/kestrelon ] || fail "bin/kestrelon is not a relative link to the program"
[ -x "$prefix/bin/kestrelon" ] || fail "bin/kestrelon does not lead to a program"
for size in 16 48 256; do
  python3 - "$prefix/share/icons/hicolor/${size}x${size}/apps/kestrelon.png" "$size" <<'PY' ||
import struct, sys
head = open(sys.argv[1], "rb").read(24)
size = int(sys.argv[2])
sys.exit(head[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", head[16:24]) != (size, size))
PY
    fail "the ${size}px icon is not a ${size}x${size} PNG"
done
desktop-file-validate "$prefix/share/applications/kestrelon.desktop" || fail "the desktop entry does not validate"
cmp "$prefix/share/doc/kestrelon/copyright" "$(dirname "$0")/../../LICENSE" || fail "copyright is not the licence"
zcat "$prefix/share/doc/kestrelon/changelog.gz" | head -1 | grep -q '^kestrelon (' || fail "changelog.gz is not a changelog"

"$devpanel" --port 0 --codes "$codes" > "$work/panel" 2>&1 &
panel_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q '^listening ' "$work/panel" && break
  sleep 0.1
done
address=$(sed -n 's/^listening //p' "$work/panel" | head -1)
[ -n "$address" ] || fail "devpanel did not start: $(cat "$work/panel")"
panel="http://$address"

await() {
  local pattern=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$work/out" && return 0
    sleep 0.1
  done
  fail "no output matching $pattern within $limit s"
}

# Started through a link elsewhere, with no --exe-dir: the folder it looks in
# must be the one the program really lies in.
mkdir -p "$work/elsewhere"
ln -s "$prefix/lib/kestrelon/kestrelon-headless" "$work/elsewhere/kestrelon-headless"
mkfifo "$work/in"
XDG_CONFIG_HOME=$work/config "$work/elsewhere/kestrelon-headless" --default-panel-url "$panel" \
  --echo-url "$panel/ip" < "$work/in" > "$work/out" 2>&1 &
client_pid=$!
exec {to_client}> "$work/in"
await '^\{"event":"status"' 30

echo '{"id":1,"call":"Redeem","args":["DEMO-0001"]}' >&"$to_client"
await "\"message\":\"找不到 sing-box（请把它放到程序目录 $prefix/lib/kestrelon，见 README）\"" 30

cp "$engine" "$prefix/lib/kestrelon/sing-box"
echo '{"id":2,"call":"Redeem","args":["DEMO-0001"]}' >&"$to_client"
await '"message":"已连接"' 60
echo '{"id":3,"call":"Disconnect","args":[]}' >&"$to_client"
await '"id":3,"result":\{"connected":false' 30

exec {to_client}>&-
to_client=
code=0
wait "$client_pid" || code=$?
client_pid=
[ "$code" -eq 0 ] || fail "the client ended with exit code $code"
echo "installed under $prefix; connected from there"
