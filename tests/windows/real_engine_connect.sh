#!/usr/bin/env bash
# kestrelon-headless.exe under wine with the real engine built for Windows
# (scripts/engine), installed beside it as sing-box.exe. Wine offers no TUN
# device, so the panel hands out a configuration with a local proxy inbound
# instead. Checks: the engine starts, its control interface refuses a
# request without the client's secret, the meter's totals grow with traffic
# sent through the proxy (so the meter reads the real engine with the
# secret), and Disconnect ends the engine.
#
#   real_engine_connect.sh WINE64 HEADLESS_EXE SING_BOX_EXE DEVPANEL
#
# The engine is a Go program that needs a few functions wine 8 lacks, so the
# test runs in a wine prefix of its own with stand-ins for them
# (engine_prefix.sh); the other tests' prefix stays as it is.
#
#   real_engine_connect.sh WINE64 HEADLESS_EXE SING_BOX_EXE DEVPANEL CC PREFIX
#
# KEEP=1 leaves the work folder and the data folder in place for a look.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
wine=$1 headless=$2 engine=$3 devpanel=$4 cc=$5 prefix=$6
here=$(cd "$(dirname "$0")" && pwd)

[ -f "$engine" ] || { echo "FAIL: the real engine is missing at $engine; run scripts/engine" >&2; exit 1; }

export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;iphlpapi=n"
unset DISPLAY
source "$here/wine_lib.sh"
bash "$here/engine_prefix.sh" "$wine" "$cc" "$prefix"

work=$(mktemp -d)
panel_pid= client_pid= data= to_client=
cleanup() {
  [ -n "$to_client" ] && exec {to_client}>&-
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  for pid in $(engine_pids 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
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


await() {
  local pattern=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$work/out" && return 0
    sleep 0.1
  done
  fail "no output matching $pattern within $limit s"
}

# A free loopback port for the engine's proxy inbound.
proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

mkdir -p "$work/app"
cp "$headless" "$work/app/kestrelon-headless.exe"
cp "$engine" "$work/app/sing-box.exe"
cat > "$work/codes.json" <<EOF
{"codes": {"WINE-1": {"version": 1, "exit_name": "wine", "exit_ip": "203.0.113.7", "poll_interval": 600,
  "config": {"log": {"level": "info"},
             "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $proxy_port}],
             "outbounds": [{"type": "direct", "tag": "direct"}]}}}}
EOF

start_devpanel "$devpanel" "$work/codes.json"

client_data_folder
mkfifo "$work/in"
"$wine" "$work/app/kestrelon-headless.exe" --exe-dir "$(winpath "$work/app")" \
  --default-panel-url "$panel" --echo-url "$panel/ip" < "$work/in" > "$work/out" 2> "$work/err" &
client_pid=$!
exec {to_client}> "$work/in"

echo '{"id":1,"call":"Status","args":[]}' >&"$to_client"
await '"id":1,"result"' 60
await '^\{"event":"status"' 60

echo '{"id":2,"call":"Redeem","args":["WINE-1"]}' >&"$to_client"
await '"connected":true' 90
[ "$(engines)" -eq 1 ] || fail "not one sing-box.exe runs while connected"

# The engine's control interface (wine's sockets are the host's) wants the
# secret that the client wrote into the configuration.
controller_up() { curl -s -o /dev/null http://127.0.0.1:29123/; }
within 30 controller_up || fail "the engine's control interface did not come up"
code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:29123/connections)
[ "$code" = 401 ] || fail "a request without the secret got $code, not 401"
secret=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["experimental"]["clash_api"]["secret"])' \
  "$data/config.json")
[ ${#secret} -eq 32 ] || fail "no per-run secret in the written configuration"

# Traffic through the engine's proxy shows in the client's totals, which the
# meter reads from the control interface with that secret.
for ((i = 0; i < 20; i++)); do
  curl -s -o /dev/null -x "http://127.0.0.1:$proxy_port" "$panel/ip" || fail "no answer through the engine's proxy"
done
totals_grew() { grep -qE '"event":"traffic","data":\{[^}]*"downTotal":[1-9]' "$work/out"; }
within 20 totals_grew || fail "the traffic totals did not grow"

echo '{"id":3,"call":"Disconnect","args":[]}' >&"$to_client"
await '"id":3,"result":\{"connected":false' 30
no_engine() { [ "$(engines)" -eq 0 ]; }
within 10 no_engine || fail "sing-box.exe still runs after Disconnect"

exec {to_client}>&-
code=0
wait "$client_pid" || code=$?
client_pid=
[ "$code" -eq 0 ] || fail "the client ended with exit code $code"
echo "the real engine ran under wine, answered the meter with the secret, and ended on Disconnect"
