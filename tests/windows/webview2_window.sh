#!/usr/bin/env bash
# The real kestrelon.exe under wine and an X server, on the stand-in runtime:
# the runtime-missing and outdated boxes (Cancel: the launch-failure line,
# exit code 0, nothing written); the window's title, size, minimum size and
# place, hidden until the page's first navigation completes, drawn, focused
# and what the shell set in the web view; a page that never loads (shown
# anyway, or at once for a second copy); the web view that cannot be made
# (retried, else the "Error" box and a non-zero exit code); a drag of the
# window outside the runtime's event handler; a second copy raising the
# first; close with minimise-on-close on (minimised, still running) and off
# (exit code 0, the engine stopped). Leaves a screenshot of the window in
# SCREENSHOT.
#
#   webview2_window.sh WINE64 KESTRELON_EXE FAKE_ENGINE_EXE DEVPANEL CODES STANDIN_DLL WINHELPER SCREENSHOT HOST_EXE
set -euo pipefail
wine=$1 client=$2 engine=$3 devpanel=$4 codes=$5 standin=$6 winhelper=$7 screenshot=$8 host=$9
source "$(dirname "$0")/webview2_lib.sh"
setup_common
title="Kestrelon 直播端"
cp "$client" "$work/app/kestrelon.exe"
cp "$host" "$work/app/webview2_host.exe"
cp "$engine" "$work/app/sing-box.exe"
echo '[]' > "$work/script.json"
localappdata=$("$wine" cmd /c echo %LocalAppData% | tr -d '\r')
[ -n "$localappdata" ] || fail "cannot find the LocalAppData folder"
json() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); print($2)" "$1"; }

# No runtime, then only an outdated one: the box; Cancel ends the start.
missing="The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download silently so please wait."
outdated="The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download silently so please wait."
for version in none 94.0.992.30; do
  remove_runtime
  want=$missing
  [ "$version" = none ] || { install_runtime "$version"; want=$outdated; }
  start_client "$work/app/kestrelon.exe"
  text=$(helper box "Missing Requirements")
  [ "$text" = "$want" ] || fail "runtime $version: the box says: $text"
  helper press "Missing Requirements" cancel
  wait_client 20
  [ "$code" -eq 0 ] || fail "runtime $version: exit code $code after Cancel"
  [ "$(tr -d '\r' < "$work/err")" = "启动失败: WebView2 runtime not installed" ] || fail "runtime $version: standard error: $(cat "$work/err")"
  [ ! -e "$data" ] || fail "runtime $version: the data folder was written: $(ls -R "$data")"
done
remove_runtime
echo "missing and outdated runtime: the box, Cancel, the launch-failure line"

# The window: hidden while the first navigation takes its time (less than the
# few seconds after which it is shown anyway), then shown.
install_runtime 131.0.2903.112
quit_script() {
  echo "[$1{\"waitFile\": \"QUIT_FILE\"}, {\"post\": {\"kind\": \"call\", \"id\": 1, \"op\": \"QuitApp\", \"args\": []}}]" > "$work/script.json"
  sed -i "s|QUIT_FILE|$(winpath "$work/quit" | sed 's/\\/\\\\\\\\/g')|" "$work/script.json"
}
quit_script '{"record": true}, '
KESTRELON_STANDIN_DELAY_MS=3000 start_client "$work/app/kestrelon.exe"
early=$(helper window "$title")
[ "$(json "$early" 'd["visible"]')" = False ] || fail "the window shows before the page has loaded: $early"
await_log '"record"' 30
sleep 0.5
w=$(helper window "$title")
[ "$(json "$w" 'd["visible"] and not d["iconic"]')" = True ] || fail "the window is not shown normally: $w"
[ "$(json "$w" 'd["title"]')" = "$title" ] || fail "title: $w"
# Sizes are at 96 dpi scaled to the monitor's.
[ "$(json "$w" 'd["client"] == [round(460*d["dpi"]/96), round(640*d["dpi"]/96)]')" = True ] || fail "client size: $w"
[ "$(json "$w" 'all(abs((f0+f1)-(w0+w1)) <= 2 for f0,f1,w0,w1 in [(d["frame"][0],d["frame"][2],d["work"][0],d["work"][2]),(d["frame"][1],d["frame"][3],d["work"][1],d["work"][3])])')" = True ] || fail "not centred on the work area: $w"
record=$(grep '"record"' "$work/log" | head -1)
python3 - "$record" <<'PY' || fail "the web view was not set up as the window needs: $record"
import json, sys
r = json.loads(sys.argv[1])["record"]
s = r["settings"]
off = ["AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsStatusBarEnabled", "IsZoomControlEnabled",
       "AreBrowserAcceleratorKeysEnabled", "IsSwipeNavigationEnabled", "IsPinchZoomEnabled", "AreHostObjectsAllowed"]
ok = all(s.get(k) is False for k in off) and s.get("AreDefaultScriptDialogsEnabled") is True
ok = ok and r["background"] == [255, 17, 18, 24] and r["filters"] == ["https://127.0.0.1/*"]
ok = ok and r["visible"] and r["parentIsWindow"] and r["bounds"][2] > 0 and r["source"] == "https://127.0.0.1/"
# Drawn once shown (not blank), and the keyboard in the page.
ok = ok and r["painting"] and r["focusMoves"] >= 1
sys.exit(0 if ok else 1)
PY
! grep '"lookup"' "$work/log" || fail "the page's origin waits on a name lookup"
grep -q '"painting":true' "$work/log" || fail "the web view never drew"

import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null || echo "no screenshot (ImageMagick's import failed)"
small=$(helper resize "$title" 100 100)
[ "$(json "$small" 'd["client"][0] >= round(400*d["dpi"]/96) and d["client"][1] >= round(560*d["dpi"]/96)')" = True ] || fail "smaller than the minimum: $small"
helper resize "$title" 600 800 > /dev/null
echo "the window: hidden until loaded, then shown, drawn, focused, titled, sized, centred, at least its minimum"

# A second copy raises the first and ends at once.
helper minimise "$title"
within 5 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"iconic\":true'" || fail "the window did not minimise"
first=$client_pid
start_client "$work/app/kestrelon.exe"
wait_client 20
client_pid=$first
[ "$code" -eq 0 ] || fail "the second copy ended with exit code $code"
within 10 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"iconic\":false'" || fail "the first copy's window was not raised"
echo "a second copy raised the first and ended with exit code 0"

# QuitApp from the page ends the client.
touch "$work/quit"
wait_client 30
[ "$code" -eq 0 ] || fail "QuitApp: exit code $code"

# A page that never loads: the window is shown after a few seconds anyway,
# and at once when another copy asks for it; drawn either way.
quit_script ''
for row in "kestrelon.exe" "webview2_host.exe --show-after 120000 --raise-after 1000"; do
  rm -f "$work/quit"
  # shellcheck disable=SC2086
  KESTRELON_STANDIN_DELAY_MS=600000 KESTRELON_STANDIN_SCRIPT_AT=start start_client "$work/app/"$row
  within 20 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"visible\":true,\"iconic\":false'" ||
    fail "$row: the window stays hidden while its page does not load"
  within 5 grep -q '"painting":true' "$work/log" || fail "$row: the window is shown blank"
  touch "$work/quit"
  wait_client 30
  [ "$code" -eq 0 ] || fail "$row: exit code $code"
done
echo "a page that never loads: shown after a few seconds, or at once when raised"

# The web view cannot be made: a passing "not in the correct state" is
# retried; otherwise the "Error" box names the HRESULT, the launch-failure
# line is written and the exit code is not 0. The runtime's export may also
# refuse at once, completing nothing.
for row in environment:8007139F:1:ok environment:8007139F:9:0x8007139F controller:80004005:1:0x80004005 \
  export:80010106:1:0x80010106; do
  fault=${row%:*} want=${row##*:}
  echo '[{"record": true}, {"post": {"kind": "call", "id": 1, "op": "QuitApp", "args": []}}]' > "$work/script.json"
  KESTRELON_STANDIN_FAIL=$fault start_client "$work/app/kestrelon.exe"
  if [ "$want" = ok ]; then
    await_log '"record"' 60
    wait_client 30
    [ "$code" -eq 0 ] || fail "$fault: exit code $code after the retry"
    grep -q '"failedCreation"' "$work/log" || fail "$fault: the failure was never injected"
    continue
  fi
  text=$(helper box Error)
  [[ "$text" == cannot\ create*"(HRESULT $want)" ]] || fail "$fault: the Error box says: $text"
  # The runtime was asked to keep its data in the local folder, and a box
  # about the environment says which folder it could not start with.
  [ "${fault%%:*}" = export ] ||
    grep -qF "\"userDataFolder\":\"${localappdata//\\/\\\\}\\\\KestrelonClient\\\\WebView2\"" "$work/log" ||
    fail "$fault: the runtime's data folder is not LocalAppData\\KestrelonClient\\WebView2: $(grep -o '"userDataFolder":"[^"]*"' "$work/log")"
  if [ "${fault%%:*}" = environment ]; then
    [[ "$text" == *"with its data folder $localappdata\KestrelonClient\WebView2:"* ]] ||
      fail "$fault: the Error box does not name the data folder: $text"
  fi
  helper press Error ok
  wait_client 20
  [ "$code" -ne 0 ] || fail "$fault: exit code 0 after a failed start"
  [ "$(tr -d '\r' < "$work/err")" = "启动失败: $text" ] || fail "$fault: standard error: $(cat "$work/err")"
done
echo "a web view that cannot be made: retried while transient, else the Error box with its HRESULT and exit code 1"

# A drag on the page's drag region moves the window; the move loop runs
# outside the runtime's message handler, which allows no nested loop.
echo '[{"waitFile": "PRESSED"}, {"post": {"kind": "drag"}}, {"sleep": 1500}, {"record": true}, {"waitFile": "QUIT_FILE"}, {"post": {"kind": "call", "id": 1, "op": "QuitApp", "args": []}}]' > "$work/script.json"
sed -i "s|QUIT_FILE|$(winpath "$work/quit" | sed 's/\\/\\\\\\\\/g')|; s|PRESSED|$(winpath "$work/pressed" | sed 's/\\/\\\\\\\\/g')|" "$work/script.json"
rm -f "$work/quit"
start_client "$work/app/kestrelon.exe"
within 20 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"visible\":true'" || fail "drag: the window was not shown"
before=$(helper window "$title")
read -r x y < <(json "$before" '"%d %d" % ((d["frame"][0] + d["frame"][2]) // 2, (d["frame"][1] + d["frame"][3]) // 2)')
xdotool mousemove "$x" "$y" mousedown 1
touch "$work/pressed"
sleep 1
xdotool mousemove "$((x + 40))" "$((y + 30))"
await_log '"record"' 30
xdotool mouseup 1
! grep '"reentered"' "$work/log" || fail "drag: a nested message loop ran inside the runtime's event handler"
after=$(helper window "$title")
python3 - "$before" "$after" <<'PY' || fail "drag: the window did not follow the pointer: $before -> $after"
import json, sys
b, a = (json.loads(x)["frame"] for x in sys.argv[1:])
sys.exit(0 if abs(a[0] - b[0] - 40) <= 2 and abs(a[1] - b[1] - 30) <= 2 else 1)
PY
touch "$work/quit"
wait_client 30
[ "$code" -eq 0 ] || fail "drag: exit code $code"
echo "a drag moves the window, its move loop outside the runtime's event handler"

# Minimise on close: the close is vetoed, the window minimised.
mkdir -p "$data"
printf '{\n  "autoStart": false,\n  "minimizeOnClose": true,\n  "panelUrl": ""\n}' > "$data/settings.json"
rm -f "$work/quit"
start_client "$work/app/kestrelon.exe"
await_log '"record"' 30
helper close "$title"
within 10 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"iconic\":true'" || fail "close did not minimise"
sleep 1
kill -0 "$client_pid" 2>/dev/null || fail "the client ended on close with minimise-on-close on"
touch "$work/quit"
wait_client 30
[ "$code" -eq 0 ] || fail "QuitApp after a vetoed close: exit code $code"
echo "close with minimise-on-close on: minimised, kept running"

# Minimise on close off, while the engine runs: the connectivity check waits
# on a proxy that never answers, so the engine is up for half a minute.
start_devpanel "$devpanel" "$codes"
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(64); print(s.getsockname()[1], flush=True); time.sleep(600)' > "$work/proxy" &
proxy_pid=$!
within 10 test -s "$work/proxy" || fail "the stalled proxy did not start"
proxy="http://127.0.0.1:$(head -1 "$work/proxy")"
printf '{\n  "autoStart": false,\n  "minimizeOnClose": false,\n  "panelUrl": "%s"\n}' "$panel" > "$data/settings.json"
cat > "$work/script.json" <<'JSON'
[{"await": {"kind": "event", "name": "status"}, "timeout": 60},
 {"post": {"kind": "call", "id": 1, "op": "Redeem", "args": ["DEMO-0001"]}},
 {"await": {"kind": "event", "name": "status", "payload": {"message": "正在检测网络连通性…"}}, "timeout": 60}]
JSON
HTTPS_PROXY=$proxy https_proxy=$proxy NO_PROXY= no_proxy= start_client "$work/app/kestrelon.exe"
await_log '"done":true|"failed"' 90
grep -q '"done":true' "$work/log" || fail "the connect did not reach its check"
within 10 test "$(engines)" -eq 1 || fail "no engine runs while connecting"
helper close "$title"
wait_client 30
kill "$proxy_pid" 2>/dev/null || true
[ "$code" -eq 0 ] || fail "close: exit code $code"
within 10 test "$(engines)" -eq 0 || fail "sing-box.exe still runs after the window closed"
echo "close with minimise-on-close off: exit code 0, the engine stopped"
