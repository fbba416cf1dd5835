#!/usr/bin/env bash
# The WebView2 shell's notification-area icon under wine, on the stand-in
# runtime: the real kestrelon.exe's icon, drawn from its resources, with the
# disconnected tooltip; then the shell around an App that connects through
# the devpanel to the stand-in engine: the tooltip following the connection;
# the
# icon's events and menu commands posted to the window as the shell sends
# them (left click restores a minimised window, 断开连接 and 连接 with the
# saved code reach the backend, 退出程序 runs the page's own quit); the icon
# again after "TaskbarCreated"; and none once the window has gone. Leaves
# screenshots of the icon, disconnected in SCREENSHOT and connected beside it.
#
#   webview2_tray.sh WINE64 KESTRELON_EXE FAKE_ENGINE_EXE DEVPANEL CODES STANDIN_DLL WINHELPER SCREENSHOT HOST_EXE
set -euo pipefail
wine=$1 client=$2 engine=$3 devpanel=$4 codes=$5 standin=$6 winhelper=$7 screenshot=$8 host=$9
source "$(dirname "$0")/webview2_lib.sh"
setup_common
title="Kestrelon 直播端"
install_runtime 131.0.2903.112
cp "$client" "$work/app/kestrelon.exe"
cp "$host" "$work/app/webview2_host.exe"
cp "$engine" "$work/app/sing-box.exe"

start_devpanel "$devpanel" "$codes"
mkdir -p "$data"
printf '{\n  "autoStart": false,\n  "minimizeOnClose": false,\n  "panelUrl": "%s"\n}' "$panel" > "$data/settings.json"

# Messages as the notification area sends them to the icon's window:
# WM_APP+3 carrying NIN_SELECT in lParam's low word; menu choices as
# WM_COMMAND with the item's identifier.
callback=$((0x8003)) nin_select=$((0x400)) wm_command=$((0x111))
show=40001 connect=40002 disconnect=40003 quit=40004
post() { helper post "$title" "$@" > /dev/null; }
statuses() { python3 -c '
import json, sys
for l in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(l) if l.strip() else {}
    p = e.get("posted", {})
    if p.get("name") == "status": print(p["payload"].get("message", ""))' "$work/log"; }
last_status() { [ "$(statuses | tail -1)" = "$1" ]; }
icons() { helper trayicons; }
icon_count() { [ "$(icons | grep -c '"visible":true')" -eq "$1" ]; }

# The program itself: its icon and the disconnected tooltip, then gone with
# the window.
echo '[]' > "$work/script.json"
start_client "$work/app/kestrelon.exe"
within 30 icon_count 1 || fail "kestrelon.exe shows no icon: $(icons)"
sleep 1
import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null || echo "no screenshot (ImageMagick's import failed)"
helper close "$title"
wait_client 30
within 10 icon_count 0 || fail "an icon is left after kestrelon.exe's window went: $(icons)"
echo "kestrelon.exe: its icon, gone with the window"

cat > "$work/script.json" <<'JSON'
[{"await": {"kind": "event", "name": "status"}, "timeout": 60},
 {"post": {"kind": "call", "id": 1, "op": "Redeem", "args": ["DEMO-0001"]}},
 {"await": {"kind": "event", "name": "status", "payload": {"connected": true, "message": "已连接"}}, "timeout": 90}]
JSON
start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel "$panel" --echo "$panel/ip"

await_log '"done":true|"failed"' 120
grep -q '"done":true' "$work/log" || fail "the page's connect did not finish"
within 20 icon_count 1 || fail "no icon while connected: $(icons)"

post $wm_command $disconnect 0
within 30 last_status "已断开" || fail "断开连接 did not disconnect: $(statuses | tail -3)"
echo "断开连接: disconnected"

helper minimise "$title"
within 10 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"iconic\":true'" || fail "the window did not minimise"
post $callback 0 $nin_select
within 10 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"iconic\":false'" || fail "a click on the icon did not restore the window"
echo "left click: restored"

post $wm_command $connect 0
within 90 last_status "已连接" || fail "连接 did not connect with the saved code: $(statuses | tail -3)"
echo "连接: connected with the saved code"
import -display "$DISPLAY" -window root "${screenshot%.png}-connected.png" 2>/dev/null || echo "no screenshot (ImageMagick's import failed)"

post TaskbarCreated 0 0
sleep 1
icon_count 1 || fail "not one icon after TaskbarCreated: $(icons)"
echo "TaskbarCreated: the icon is there, once"

post $wm_command $quit 0
await_log '"executed":"doQuit\(null\)"' 10
echo "退出程序: the page's own quit"

post $wm_command $disconnect 0
within 30 last_status "已断开" || fail "the last disconnect did not finish"
helper close "$title"
wait_client 30
[ "$code" -eq 0 ] || fail "close: exit code $code"
within 10 icon_count 0 || fail "an icon is left after the window went: $(icons)"
echo "closed: no icon left"
