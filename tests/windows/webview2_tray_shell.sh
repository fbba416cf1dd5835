#!/usr/bin/env bash
# What the notification area shows of the client under wine, read where the
# shell receives it: a taskbar window of the test's own (trayhost.exe) takes
# every Shell_NotifyIconW request before wine's taskbar does. The real
# kestrelon.exe's icon and tooltip; then the shell around an App connecting
# through the devpanel to the stand-in engine, driven through each of the
# five looks for real (a slow redeem holds connecting, a slow check after the
# engine was killed holds recovering, the engine killed with recovery off
# gives failed), the tooltip naming each state and the exit when connected;
# with "桌面通知" off an unrequested end shows no balloon; switched on, one
# shows the status text; a second end within the minute shows none. Leaves
# each look's icon, as the client sent it, in SHOTS/tray-<look>.png, wine's
# taskbar in each look in SHOTS/wine-tray-<look>.png, and with the balloon
# in SHOTS/wine-tray-balloon.png.
#
#   webview2_tray_shell.sh WINE64 KESTRELON_EXE FAKE_ENGINE_EXE DEVPANEL CODES STANDIN_DLL WINHELPER HOST_EXE TRAYHOST_EXE SHOTS
set -euo pipefail
wine=$1 client=$2 engine=$3 devpanel=$4 codes=$5 standin=$6 winhelper=$7 host=$8 trayhost=$9 shots=${10}
source "$(dirname "$0")/webview2_lib.sh"
setup_common
title="Kestrelon 直播端"
tray_pid=
# The tray host goes first: cleanup waits for every child.
trap '[ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null; cleanup' EXIT
install_runtime 131.0.2903.112
cp "$client" "$work/app/kestrelon.exe"
cp "$host" "$work/app/webview2_host.exe"
cp "$engine" "$work/app/sing-box.exe"
mkdir -p "$work/icons" "$shots"
rm -f "$shots"/*.png

"$devpanel" --port 0 --codes "$codes" > "$work/panel" 2>&1 &
panel_pid=$!
within 10 grep -q '^listening ' "$work/panel" || fail "devpanel did not start"
panel="http://$(sed -n 's/^listening //p' "$work/panel" | head -1)"
admin() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$panel/admin/$1" > /dev/null; }
mkdir -p "$data"
printf '{\n  "autoStart": false,\n  "minimizeOnClose": false,\n  "panelUrl": "%s",\n  "notify": false\n}' "$panel" > "$data/settings.json"

"$wine" "$trayhost" "$(winpath "$work/tray.log")" "$(winpath "$work/icons")" > "$work/trayhost" 2>&1 &
tray_pid=$!
within 20 grep -qs 'trayhost: ready' "$work/trayhost" || fail "the tray host did not start: $(cat "$work/trayhost")"

# What the shell would show, from the host's log: the tooltip of the last
# request that set one; every balloon shown; the icon sent with a tooltip.
tray() { python3 - "$work/tray.log" "$@" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
what = sys.argv[2]
if what == "tooltip":
    tips = [l["tooltip"] for l in lines if "tooltip" in l]
    print(tips[-1] if tips and tips[-1] is not None else "(none)")
elif what == "tooltips":
    print(len([l for l in lines if l.get("tooltip") == sys.argv[3]]))
elif what == "balloons":
    for l in lines:
        if "balloon" in l: print(l["balloon"]["title"] + " | " + l["balloon"]["text"])
elif what == "icon":
    print(next(l["icon"] for l in reversed(lines) if l.get("tooltip") == sys.argv[3] and l.get("icon")))
elif what == "last":
    print(lines[-1]["op"] if lines else "")
PY
}
tip_is() { [ "$(tray tooltip)" = "$1" ]; }
# Waits for the n-th time the tooltip became $1.
tip_count() { [ "$(tray tooltips "$1")" -ge "$2" ]; }
balloons() { tray balloons; }
look() {  # the look $1 whose tooltip is $2: its icon as the client sent it
  local icon
  icon=$(tray icon "$2") || fail "no icon came with the tooltip $2"
  echo "$1 $icon" >> "$work/looks"
  convert "$work/icons/$icon" -filter point -resize 800% "$shots/tray-$1.png"
  # And as wine's taskbar draws it (its window at the screen's top left),
  # once it has redrawn.
  sleep 0.3
  import -display "$DISPLAY" -window root -crop 160x44+0+0 +repage "$shots/wine-tray-$1.png" 2>/dev/null || true
}
# The engine, not the hold beside it (the same program, logging elsewhere):
# ended at once, as a crash would end it.
kill_engine() {
  local pid
  pid=$(sed -n 's/.*fake-engine: running as pid \([0-9]*\).*/\1/p' "$data/singbox.log" | tail -1)
  [ -n "$pid" ] || fail "no engine has started"
  helper kill "$pid" > /dev/null || fail "cannot end the engine (process $pid)"
}
icon_gone() { [ "$(tray last)" = delete ]; }
has_balloon() { [ -n "$(balloons)" ]; }

idle="$title · 未连接" connecting="$title · 连接中" connected="$title · 已连接 · 东京 01"
recovering="$title · 正在恢复" failed="$title · 连接失败"
ended="连接已断开 | 连接已中断（隧道进程退出）"

# The program itself, at rest.
echo '[]' > "$work/script.json"
start_client "$work/app/kestrelon.exe"
within 30 tip_is "$idle" || fail "kestrelon.exe's icon: tooltip \"$(tray tooltip)\""
look disconnected "$idle"
helper close "$title"
wait_client 30
within 10 icon_gone || fail "kestrelon.exe's icon outlived its window"
echo "kestrelon.exe: \"$idle\", removed with the window"

# A redeem that takes its time holds the connecting look.
admin codes/DEMO-0001 '{"delay_ms": 1500}'
flag() { winpath "$work/$1"; }
cat > "$work/script.json" <<JSON
[{"await": {"kind": "event", "name": "status"}, "timeout": 60},
 {"post": {"kind": "call", "id": 1, "op": "Redeem", "args": ["DEMO-0001"]}},
 {"waitFile": "$(flag no-recovery)", "timeout": 120},
 {"post": {"kind": "call", "id": 2, "op": "SetAutoRecover", "args": [false]}},
 {"waitFile": "$(flag notices-on)", "timeout": 120},
 {"post": {"kind": "call", "id": 3, "op": "SetNotify", "args": [true]}}]
JSON
sed -i 's/\\/\\\\/g' "$work/script.json"
start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel "$panel" --echo "$panel/ip"
# Polled on a busy machine a held look may be gone before it is seen: its
# having been shown is what counts.
within 60 tip_count "$connecting" 1 || fail "no connecting look while the redeem waits: \"$(tray tooltip)\""
look connecting "$connecting"
within 60 tip_is "$connected" || fail "the tooltip does not name the exit once connected: \"$(tray tooltip)\""
look connected "$connected"
admin codes/DEMO-0001 '{"delay_ms": null}'
echo "connecting, then connected: \"$connected\""

# Behind other windows, where only the notification area tells the user.
helper minimise "$title"
within 10 sh -c "'$wine' '$winhelper' window '$title' | grep -q '\"iconic\":true'" || fail "the window did not minimise"

# The engine killed: the check through the new engine takes its time.
admin ip '{"delay_ms": 1500}'
kill_engine
within 20 tip_count "$recovering" 1 || fail "no recovering look: \"$(tray tooltip)\""
look recovering "$recovering"
within 30 tip_count "$connected" 2 || fail "the recovery did not connect again: \"$(tray tooltip)\""
admin ip '{"delay_ms": null}'
echo "recovering, then connected again"

# Recovery off, notices off: the end shows the failed look and no balloon.
touch "$work/no-recovery"
await_log '"id":2' 20
kill_engine
within 20 tip_is "$failed" || fail "no failed look after the engine went: \"$(tray tooltip)\""
look failed "$failed"
sleep 1
[ -z "$(balloons)" ] || fail "a balloon with 桌面通知 off: $(balloons)"
echo "ended with 桌面通知 off: \"$failed\", no balloon"

# Notices on: the next unrequested end is told, with the status text.
touch "$work/notices-on"
await_log '"id":3' 20
connect_again() {
  local n=$1
  helper post "$title" $((0x111)) 40002 0 > /dev/null  # the menu's 连接
  within 60 tip_count "$connected" "$n" || fail "连接 from the menu did not connect: \"$(tray tooltip)\""
}
connect_again 3
kill_engine
within 20 tip_count "$failed" 2 || fail "no failed look after the second end: \"$(tray tooltip)\""
within 5 has_balloon || fail "no balloon when the connection ended by itself"
[ "$(balloons)" = "$ended" ] || fail "the balloon: \"$(balloons)\", not \"$ended\""
echo "ended with 桌面通知 on: balloon \"$(balloons)\""
# Wine's own taskbar shows it too, after its delay of two seconds.
# (Its font has no Chinese: the text shows as boxes there.)
( sleep 2.5; import -display "$DISPLAY" -window root -crop 200x110+0+0 +repage "$shots/wine-tray-balloon.png" 2>/dev/null ) &
shot_pid=$!

# A second end within the minute: no second balloon.
connect_again 4
kill_engine
within 20 tip_count "$failed" 3 || fail "no failed look after the third end: \"$(tray tooltip)\""
sleep 1
[ "$(balloons)" = "$ended" ] || fail "a second balloon within the minute: $(balloons)"
echo "a second end within the minute: no second balloon"
wait "$shot_pid" || true

# Five looks, five distinct images.
[ "$(awk '{print $2}' "$work/looks" | sort -u | wc -l)" -eq 5 ] || fail "the looks share images: $(cat "$work/looks")"
helper close "$title"
wait_client 30
[ "$code" -eq 0 ] || fail "close: exit code $code"
within 10 icon_gone || fail "the icon outlived the window"
helper close "Kestrelon tray host"
within 10 sh -c "! kill -0 $tray_pid 2>/dev/null" || fail "the tray host did not end"
tray_pid=
echo "closed: no icon left; looks in $shots"
