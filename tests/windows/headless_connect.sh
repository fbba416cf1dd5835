#!/usr/bin/env bash
# kestrelon-headless.exe under wine connects through the devpanel, which runs
# natively, to the stand-in engine built for Windows (installed beside the
# client as sing-box.exe, which also plays the hold); Disconnect ends the
# engine and the hold, and the end of input ends the client with exit code 0. Before the engine is put there, a connect
# attempt ends with the text that says what is missing. The client's own
# filters (kept by the prefix's filtering stand-in, wfp_standin.sh) are in
# place while connected, stay when the engine is killed and only the hold
# runs, and are gone after Disconnect; a second client whose
# filters cannot be applied refuses to connect and leaves no engine.
#
#   headless_connect.sh WINE64 HEADLESS_EXE FAKE_ENGINE_EXE DEVPANEL CODES_FILE
#
# KEEP=1 leaves the work folder and the data folder in place for a look.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
wine=$1 headless=$2 engine=$3 devpanel=$4 codes=$5

work=$(mktemp -d)
panel_pid= client_pid= data= to_client=
cleanup() {
  [ -n "$to_client" ] && exec {to_client}>&-
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  for pid in $(engine_pids 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
  [ -n "${KEEP:-}" ] || { [ -n "$data" ] && rm -rf "$data"; }
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- client output" >&2
  cat "$work/out" >&2 || true
  echo "--- engine log" >&2
  cat "$data/singbox.log" >&2 2>/dev/null || true
  exit 1
}


# Waits up to $2 seconds for a line matching the pattern $1 in the client's output.
await() {
  local pattern=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$work/out" && return 0
    sleep 0.1
  done
  fail "no output matching $pattern within $limit s"
}

source "$(dirname "$0")/wine_lib.sh"

mkdir -p "$work/app"
cp "$headless" "$work/app/kestrelon-headless.exe"

start_devpanel "$devpanel" "$codes"

# The client's data folder starts empty and is removed afterwards.
client_data_folder
mkfifo "$work/in"
# The filtering stand-in records each process's filters in this folder.
mkdir -p "$work/wfp"
export KESTRELON_WFP_RECORD=$(winpath "$work/wfp")
filters() { cat "$work"/wfp/*.txt 2>/dev/null || true; }
"$wine" "$work/app/kestrelon-headless.exe" --exe-dir "$(winpath "$work/app")" \
  --default-panel-url "$panel" --echo-url "$panel/ip" < "$work/in" > "$work/out" 2> "$work/err" &
client_pid=$!
exec {to_client}> "$work/in"

echo '{"id":1,"call":"Status","args":[]}' >&"$to_client"
await '"id":1,"result"' 60
# The start-up task ends with its first status event, after it has removed
# leftover engines (those run from this engine file); an engine started
# before that would be one of them.
await '^\{"event":"status"' 60

# Without the engine the attempt ends idle, naming the engine and its driver.
echo '{"id":4,"call":"Redeem","args":["DEMO-0001"]}' >&"$to_client"
await '"message":"找不到 sing-box.exe（请把它和 wintun.dll 放到程序同目录，见 README）"' 60
cp "$engine" "$work/app/sing-box.exe"

echo '{"id":2,"call":"Redeem","args":["DEMO-0001"]}' >&"$to_client"
await '"connected":true' 90
# The probe does not go through the stand-in, so it may still be starting.
within 20 grep -q 'fake-engine: started with' "$data/singbox.log" || fail "the engine did not start"
# Beside the engine the hold runs, the same program with a configuration of
# its own, whose catch-all routes the engine's halved routes outrank. Both
# read theirs on standard input; each writes a log of its own.
running() { ps -eo args= | grep -F "$(winpath "$work/app")\sing-box.exe" | grep -F "run -c stdin" | grep -vc grep; }
hold_up() { [ "$(running)" -eq 2 ] && grep -q 'fake-engine: started with stdin' "$data/hold.log"; }
within 20 hold_up || fail "no hold runs beside the engine"
grep -q 'fake-engine: started with stdin' "$data/singbox.log" && [ "$(engines)" -eq 2 ] ||
  fail "not one engine and one hold while connected"
python3 - "$data/config.json" "$data/hold.json" <<'PY' || fail "the engine's routes do not outrank the hold's"
import json, sys
engine, hold = (json.load(open(p, encoding="utf-8")) for p in sys.argv[1:])
tun = next(i for i in engine["inbounds"] if i["type"] == "tun")
assert tun["route_address"] == ["0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"], tun
held = hold["inbounds"][0]
assert "route_address" not in held and held["dns_mode"] == "disabled", held
PY
# The client's filters: the engine's program let through, the rest refused.
engine_id=$(winpath "$work/app/sing-box.exe" | tr '[:upper:]' '[:lower:]')
filters > "$work/wfp-connected"
grep -qF "permit 14 app=$engine_id Kestrelon: the engine" "$work/wfp-connected" || fail "no filter lets the engine out: $(filters)"
[ "$(grep -c '^[0-9]* block 0 .*Kestrelon: everything else' "$work/wfp-connected")" -eq 4 ] || fail "not everything else refused: $(filters)"
# The engine killed: while only the hold runs, and after, the filters stay.
# Both read their configuration on standard input; the engine is the one
# started first (the hold follows the confirmed connect).
by_start=$(for p in $(engine_pids); do echo "$(awk '{print $22}' "/proc/$p/stat" 2>/dev/null) $p"; done | sort -n)
engine_pid=$(echo "$by_start" | head -1 | awk '{print $2}')
hold_pid=$(echo "$by_start" | sed -n 2p | awk '{print $2}')
[ -n "$hold_pid" ] || fail "cannot find the hold's process"
[ -n "$engine_pid" ] || fail "cannot find the engine's process"
kill -9 $engine_pid
await '"message":"(隧道中断，正在自动恢复…|连接已中断（隧道进程退出）)"' 20
kill -0 "$hold_pid" 2>/dev/null || fail "the hold did not outlive the engine"
grep -qF "permit 14 app=$engine_id Kestrelon: the engine" <(filters) && [ "$(filters | grep -c 'block 0 .*Kestrelon: everything else')" -eq 4 ] ||
  fail "the filters went with the engine: $(filters)"
# The panel saw this device's redeem call.
curl -sf "$panel/admin/log" | grep -q '/api/pc/redeem' || fail "the panel saw no redeem call"

echo '{"id":3,"call":"Disconnect","args":[]}' >&"$to_client"
await '"id":3,"result":\{"connected":false' 30
no_engine() { [ "$(engines)" -eq 0 ]; }
within 10 no_engine || fail "sing-box.exe (engine or hold) still runs after Disconnect"
[ -z "$(filters)" ] || fail "filters left after Disconnect: $(filters)"

exec {to_client}>&-
code=0
wait "$client_pid" || code=$?
client_pid=
[ "$code" -eq 0 ] || fail "the client ended with exit code $code"

# Filters that cannot be applied: the connect is refused, naming the call,
# and no engine is left.
: > "$work/out"
KESTRELON_WFP_FAIL=FwpmFilterAdd0 "$wine" "$work/app/kestrelon-headless.exe" --exe-dir "$(winpath "$work/app")" \
  --default-panel-url "$panel" --echo-url "$panel/ip" < "$work/in" > "$work/out" 2> "$work/err" &
client_pid=$!
exec {to_client}> "$work/in"
echo '{"id":5,"call":"Redeem","args":["DEMO-0001"]}' >&"$to_client"
await '"message":"无法启用防泄露保护：WFP FwpmFilterAdd0: [^"]+"' 60
grep -q '"connected":true' "$work/out" && fail "connected without its filters"
[ "$(engines)" -eq 0 ] || fail "an engine runs although the filters were refused"
[ -z "$(filters)" ] || fail "filters left after the refusal: $(filters)"
exec {to_client}>&-
code=0
wait "$client_pid" || code=$?
client_pid=
[ "$code" -eq 0 ] || fail "the refused client ended with exit code $code"
echo "connected through $panel and disconnected"
