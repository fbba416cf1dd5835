#!/usr/bin/env bash
# The Windows installer under wine, in a prefix of its own that runs the real
# engine (engine_prefix.sh):
#  - a silent install puts exactly our files in Program Files (the engine's
#    byte for byte), the Start-menu shortcut and the uninstall entry;
#  - the installed kestrelon-headless.exe connects with the bundled engine
#    (a local proxy inbound instead of TUN, which wine lacks);
#  - a folder that already holds files, and a place below a folder anyone
#    may change, are refused and left as they were;
#  - with the program folder opened to every user, the client refuses to
#    launch the engine and to make the logon task, and says why;
#  - a silent uninstall while the client and its engine run ends both,
#    deletes the logon task and leaves nothing of ours but the data folder;
#    /PURGE removes that and the web view's folder in LocalAppData too.
# schtasks.exe in the prefix is the test child, which records its call.
#
#   installer_test.sh WINE64 INSTALLER ENGINE_DIR DEVPANEL CC PREFIX CHILD
#
# KEEP=1 leaves the work folder in place for a look.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
wine=$1 installer=$2 engine_dir=$3 devpanel=$4 cc=$5 prefix=$6 child=$7
here=$(cd "$(dirname "$0")" && pwd)

bash "$here/engine_prefix.sh" "$wine" "$cc" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No menu entries on the host for the shortcut; our schtasks, not wine's.
export WINEDLLOVERRIDES="mscoree,mshtml=;iphlpapi=n;winemenubuilder.exe=d;schtasks.exe=n"
unset DISPLAY
source "$here/wine_lib.sh"
drive=$prefix/drive_c
pf="$drive/Program Files/Kestrelon"
shortcut="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrelon.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelon'
cp "$child" "$drive/windows/system32/schtasks.exe"

work=$(mktemp -d)
panel_pid= client_pid= data= to_client=
cleanup() {
  [ -n "$to_client" ] && exec {to_client}>&-
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  wait 2>/dev/null || true
  # The next run starts from a prefix without us.
  rm -rf "$pf" "$shortcut" "$data" "$drive/Occupied"
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- client output" >&2
  cat "$work/out" >&2 2>/dev/null || true
  echo "--- engine log" >&2
  cat "$data/singbox.log" >&2 2>/dev/null || true
  exit 1
}
# Output after the last send() only, so an earlier status does not count.
mark=0
send() {
  mark=$(wc -l < "$work/out")
  echo "$1" >&"$to_client"
}
seen() { tail -n +$((mark + 1)) "$work/out" | grep -qE "$1"; }
await() {
  within "$2" seen "$1" || fail "no output matching $1 within $2 s"
}
engines() { ps -eo args= | grep -F 'C:\Program Files\Kestrelon\sing-box.exe' | grep -vc grep || true; }
no_engine() { [ "$(engines)" -eq 0 ]; }
record() { cat "$work/schtasks.json" 2>/dev/null; }

appdata=$("$wine" cmd /c echo %AppData% | tr -d '\r')
data="$("$wine" winepath -u "$appdata" | tr -d '\r')/KestrelonClient"
[ -n "$appdata" ] && [ "$data" != /KestrelonClient ] || fail "cannot find the AppData folder"
localappdata=$("$wine" cmd /c echo %LocalAppData% | tr -d '\r')
webview="$("$wine" winepath -u "$localappdata" | tr -d '\r')/KestrelonClient/WebView2"
[ -n "$localappdata" ] && [ "$webview" != /KestrelonClient/WebView2 ] || fail "cannot find the LocalAppData folder"
rm -rf "$pf" "$data" "$(dirname "$webview")"
"$wine" reg delete "$key" /f >/dev/null 2>&1 || true
export KESTRELON_RECORD="Z:${work//\//\\}\\schtasks.json"

# Windows asks for elevation before it starts the installer.
grep -qa 'level="requireAdministrator"' "$installer" || fail "the installer's manifest does not ask for elevation"

t0=$SECONDS
install() {
  "$wine" "Z:${installer//\//\\}" /S || fail "the installer ended with $?"
  "$wineserver" -w
}
install
t_install=$((SECONDS - t0))
want="LICENSE.txt README.txt kestrelon-headless.exe kestrelon.exe sing-box-LICENSE.txt sing-box-NOTICE.txt sing-box.exe uninstall.exe wintun.dll"
have=$(cd "$pf" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
[ "$have" = "$want " ] || fail "Program Files\\Kestrelon holds: $have"
for f in sing-box.exe wintun.dll; do cmp -s "$engine_dir/$f" "$pf/$f" || fail "the installed $f is not the engine's"; done
[ -s "$shortcut" ] || fail "no Start-menu shortcut"
grep -qa 'kestrelon.exe' "$shortcut" || fail "the shortcut does not lead to kestrelon.exe"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r')
for value in 'DisplayName    REG_SZ    Kestrelon' 'UninstallString    REG_SZ    "C:\Program Files\Kestrelon\uninstall.exe"' \
  'QuietUninstallString    REG_SZ    "C:\Program Files\Kestrelon\uninstall.exe" /S' \
  'InstallLocation    REG_SZ    C:\Program Files\Kestrelon' 'DisplayVersion    REG_SZ    '; do
  grep -qF "$value" <<<"$entry" || fail "the uninstall entry lacks $value: $entry"
done
echo "installed in $t_install s: files, shortcut and uninstall entry in place"

# A folder that holds someone's files already is refused whole; so is a place
# below a folder that everyone may change (the client's own check says so),
# and what was copied there is taken away again.
rm -rf "$drive/Occupied"
mkdir -p "$drive/Occupied" "$work/open"
echo theirs > "$drive/Occupied/theirs.txt"
chmod 0777 "$work/open"
for place in 'C:\Occupied' "Z:${work//\//\\}\\open\\Kestrelon"; do
  rc=0
  "$wine" "Z:${installer//\//\\}" /S "/D=$place" || rc=$?
  "$wineserver" -w
  unix=$("$wine" winepath -u "$place" | tr -d '\r')
  [ "$rc" -ne 0 ] || fail "the installer took $place"
  [ ! -e "$unix/kestrelon.exe" ] && [ ! -e "$unix/sing-box.exe" ] || fail "the installer left files in $place"
done
[ "$(cat "$drive/Occupied/theirs.txt")" = theirs ] || fail "the installer changed a file it found"
rm -rf "$drive/Occupied"
echo "refused a folder with files in it and a place others may change"

# The installed headless client with the bundled engine; no --exe-dir.
proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/codes.json" <<EOF
{"codes": {"WINE-1": {"version": 1, "exit_name": "wine", "exit_ip": "203.0.113.7", "poll_interval": 600,
  "config": {"log": {"level": "info"},
             "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $proxy_port}],
             "outbounds": [{"type": "direct", "tag": "direct"}]}}}}
EOF
start_devpanel "$devpanel" "$work/codes.json"

mkfifo "$work/in"
"$wine" 'C:\Program Files\Kestrelon\kestrelon-headless.exe' --default-panel-url "$panel" --echo-url "$panel/ip" \
  < "$work/in" > "$work/out" 2> "$work/err" &
client_pid=$!
exec {to_client}> "$work/in"
await '^\{"event":"status"' 60

send '{"id":1,"call":"Redeem","args":["WINE-1"]}'
await '"connected":true' 90
[ "$(engines)" -eq 1 ] || fail "not one engine from Program Files runs while connected"
# The client's check does not go through the proxy, which may still be starting.
through_proxy() { curl -s -o /dev/null -m 5 -x "http://127.0.0.1:$proxy_port" "$panel/ip"; }
within 30 through_proxy || fail "no answer through the bundled engine's proxy"
echo "connected with the bundled engine"

send '{"id":2,"call":"Disconnect","args":[]}'
await '"id":2,"result":\{"connected":false' 30
within 10 no_engine || fail "the engine still runs after Disconnect"

# Open to every user: wine keeps a folder's rights as its Unix mode.
chmod o+w "$pf"
send '{"id":3,"call":"Redeem","args":["WINE-1"]}'
refusal='拒绝启动 sing-box：C:\\\\Program Files\\\\Kestrelon 可被 [^"]*\(S-1-1-0\) 改写，请把程序装到只有管理员能改写的文件夹（见 README）'
await "\"message\":\"$refusal\"" 60
no_engine || fail "an engine was launched from an open folder"
rm -f "$work/schtasks.json"
send '{"id":4,"call":"SetAutoStart","args":[true]}'
await '"id":4,"result":\{"autoStart":false' 30
await '"message":"未开启开机自启：C:\\\\Program Files\\\\Kestrelon 可被 ' 10
[ -z "$(record)" ] || fail "schtasks was called for an open folder: $(record)"
chmod o-w "$pf"
send '{"id":5,"call":"SetAutoStart","args":[true]}'
await '"id":5,"result":\{"autoStart":true' 30
grep -qF '"args":["/Create","/TN","KestrelonClient","/XML",' <<<"$(record)" || fail "the logon task was not made: $(record)"
echo "open folder: engine and logon task refused with the reason; closed again: the task is made"

# Uninstall while connected: the uninstaller ends the client and the engine.
send '{"id":6,"call":"Redeem","args":["WINE-1"]}'
await '"connected":true' 90
[ "$(engines)" -eq 1 ] || fail "no engine runs before the uninstall"
t1=$SECONDS
"$wine" 'C:\Program Files\Kestrelon\uninstall.exe' /S
"$wineserver" -w
t_uninstall=$((SECONDS - t1))
no_engine || fail "the engine still runs after the uninstall"
within 10 eval '! kill -0 "$client_pid" 2>/dev/null' || fail "the client still runs after the uninstall"
exec {to_client}>&-
to_client= client_pid=
grep -qF '"args":["/Delete","/TN","KestrelonClient","/F"]' <<<"$(record)" ||
  fail "the uninstaller did not delete the logon task: $(record)"
[ ! -e "$pf" ] || fail "left in Program Files: $(ls -A "$pf")"
[ ! -e "$shortcut" ] || fail "the shortcut is left"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is left"; fi
[ -f "$data/settings.json" ] || fail "the data folder was not kept"
left=$(cd "$drive" && find . -iname '*kestrelon*' | grep -vE '^\./users/[^/]+/AppData/Roaming/KestrelonClient(/|$)' || true)
[ -z "$left" ] || fail "left behind: $left"
if grep -qi kestrelon "$prefix/system.reg"; then fail "left in the registry: $(grep -i kestrelon "$prefix/system.reg")"; fi
echo "uninstalled in $t_uninstall s while connected: client and engine ended, task deleted, only the data folder kept"

install
# What the window's web view keeps, in the local folder.
mkdir -p "$webview/EBWebView/Default"
echo cache > "$webview/EBWebView/Default/Cookies"
"$wine" 'C:\Program Files\Kestrelon\uninstall.exe' /S /PURGE
"$wineserver" -w
[ ! -e "$pf" ] && [ ! -e "$data" ] || fail "/PURGE left $pf or $data"
[ ! -e "$(dirname "$webview")" ] || fail "/PURGE left the web view's folder: $(find "$(dirname "$webview")")"
echo "/PURGE: the data folder and the web view's folder are removed too"
