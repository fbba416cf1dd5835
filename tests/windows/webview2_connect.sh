#!/usr/bin/env bash
# The WebView2 shell end to end on the stand-in runtime: the page it serves
# through its filter, then the page's side of the bridge (played by the
# stand-in) connects through the devpanel to the stand-in engine, sees
# "已连接" and a traffic event every second, is minimised (the page told, the
# web view hidden, traffic held) and restored (shown, traffic delivered in
# order, the keyboard back in the page), and disconnects; a message from
# another origin is never answered. Then the page's renderer ends (the page
# is loaded again) and the runtime's browser process ends (the "Error" box,
# and exit code -1).
#
#   webview2_connect.sh WINE64 HOST_EXE FAKE_ENGINE_EXE DEVPANEL CODES STANDIN_DLL WINHELPER PAGE
#
# KEEP=1 leaves the work folder in place for a look.
set -euo pipefail
wine=$1 host=$2 engine=$3 devpanel=$4 codes=$5 standin=$6 winhelper=$7 page=$8
source "$(dirname "$0")/webview2_lib.sh"
setup_common
install_runtime 120.0.2210.91
cp "$host" "$work/app/webview2_host.exe"
cp "$engine" "$work/app/sing-box.exe"

start_devpanel "$devpanel" "$codes"

cat > "$work/script.json" <<'JSON'
[
  {"post": {"kind": "call", "id": 1, "op": "GetSettings", "args": []}, "source": "https://evil.example/"},
  {"post": {"kind": "call", "id": 2, "op": "Status", "args": []}, "source": "https://127.0.0.1.evil.example/"},
  {"post": {"kind": "call", "id": 5, "op": "Status", "args": []}, "source": "https://127.0.0.1:8443/"},
  {"await": {"kind": "event", "name": "status"}, "timeout": 60},
  {"post": {"kind": "call", "id": 3, "op": "Redeem", "args": ["DEMO-0001"]}},
  {"await": {"kind": "reply", "id": 3, "ok": true, "value": {"connecting": true}}, "timeout": 30},
  {"await": {"kind": "event", "name": "status", "payload": {"connected": true, "message": "已连接"}}, "timeout": 90},
  {"sleep": 4500},
  {"record": true},
  {"minimise": true},
  {"sleep": 3500},
  {"record": true},
  {"restore": true},
  {"sleep": 500},
  {"record": true},
  {"post": {"kind": "call", "id": 4, "op": "Disconnect", "args": []}},
  {"await": {"kind": "reply", "id": 4, "ok": true, "value": {"connected": false, "message": "已断开"}}, "timeout": 30},
  {"sleep": 1000},
  {"close": true}
]
JSON
start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel "$panel" --echo "$panel/ip"
await_log '"done":true|"failed"' 150
grep -q '"done":true' "$work/log" || fail "the page's script did not finish"
wait_client 30
[ "$code" -eq 0 ] || fail "the shell ended with exit code $code"
[ "$(engines)" -eq 0 ] || fail "sing-box.exe still runs after Disconnect and close"

python3 - "$work/log" "$work/page.html" "$page" <<'PY' || fail "see above"
import json, sys
log = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
posted = [(e["t"], e["posted"]) for e in log if "posted" in e]
problems = []

# Only the page's own origin reaches the backend.
if any(p.get("kind") == "reply" and p.get("id") in (1, 2, 5) for _, p in posted):
    problems.append("a message from another origin was answered")

# The served page: the embedded page with the bridge script first in its head.
served = open(sys.argv[2], "rb").read().decode("utf-8")
original = open(sys.argv[3], "rb").read().decode("utf-8")
head = original.index("<head")
close = original.index(">", head) + 1
start, end = served.find("<script>", close), served.find("</script>", close)
if not served.startswith(original[:close]) or start != close or served[end + len("</script>"):] != original[close:]:
    problems.append("the served page is not the embedded page with one script first in its head")
elif "window.kestrelon" not in served[start:end] or "chrome.webview.postMessage" not in served[start:end].replace("webview.postMessage", "chrome.webview.postMessage"):
    problems.append("the script first in the head is not the bridge")

# Connected, then a traffic event every second until minimised.
connected = [t for t, p in posted if p.get("name") == "status" and p["payload"].get("message") == "已连接"]
disconnected = [t for t, p in posted if p.get("kind") == "reply" and p.get("id") == 4]
hidden = [t for t, p in posted if p == {"kind": "visibility", "visible": False}]
shown = [t for t, p in posted if p == {"kind": "visibility", "visible": True}]
records = [e["record"] for e in log if "record" in e]
if not connected or not disconnected or len(hidden) != 1 or len(shown) != 1 or len(records) != 3:
    problems.append(f"no 已连接 status, no Disconnect reply, or the page was not told once each of minimise and restore: {hidden} {shown}")
else:
    traffic = [t for t, p in posted if p.get("name") == "traffic" and connected[0] <= t <= hidden[0]]
    # The first is the meter's start, at the connect, not on its tick.
    gaps = [b - a for a, b in zip(traffic[1:], traffic[2:])]
    if len(traffic) < 4 or any(g < 500 or g > 1600 for g in gaps):
        problems.append(f"traffic events not every second: at {traffic}")
    # Minimised: no traffic reaches the page. Restored: the traffic held
    # meanwhile follows at once, in order.
    if any(p.get("name") == "traffic" for t, p in posted if hidden[0] < t < shown[0]):
        problems.append("traffic reached the page while the window was minimised")
    held = [(t, p["payload"]["upTotal"]) for t, p in posted if p.get("name") == "traffic" and shown[0] <= t < disconnected[0]]
    if len(held) < 3 or held[2][0] - held[0][0] > 100 or [u for _, u in held] != sorted(u for _, u in held):
        problems.append(f"the held traffic did not follow the restore at once and in order: {held}")
    before, down, up = records
    if down["visible"] or down["painting"] or not (up["visible"] and up["painting"]):
        problems.append(f"the web view was not hidden while minimised and shown after: {records}")
    if up["focusMoves"] <= before["focusMoves"]:
        problems.append(f"the keyboard was not given back to the page on restore: {records}")
    keys = {"upBps", "downBps", "upTotal", "downTotal"}
    if any(set(p["payload"]) != keys for t, p in posted if p.get("name") == "traffic"):
        problems.append("a traffic event without its four figures")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "served the page, connected through $panel, traffic every second, held while minimised, disconnected"

# The page's renderer ends: the runtime's error page shows until the shell
# loads the page again, which then asks for its state anew.
echo '[{"crash": "render"}, {"sleep": 1000}, {"record": true}, {"close": true}]' > "$work/script.json"
start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel "$panel" --echo "$panel/ip"
await_log '"done":true|"failed"' 60
wait_client 30
[ "$code" -eq 0 ] || fail "the shell ended with exit code $code after the renderer ended"
python3 - "$work/log" <<'PY' || fail "see above"
import json, sys
log = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
crash = next(i for i, e in enumerate(log) if "crash" in e)
again = [e for e in log[crash:] if "navigate" in e and not e["cancelled"] and e["response"]["status"] == 200]
record = next(e["record"] for e in log if "record" in e)
if not again or record["content"] != "page":
    print(f"FAIL: the page was not loaded again after its renderer ended: {record}", file=sys.stderr)
    sys.exit(1)
PY
echo "the page's renderer ending loaded the page again"

# The runtime's browser process ends: the box, then exit code -1 at once.
echo '[{"crash": true}]' > "$work/script.json"
start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel "$panel" --echo "$panel/ip"
text=$(helper box Error)
[ "$text" = "The WebView2 process crashed and the application needs to be restarted." ] || fail "the Error box says: $text"
helper press Error ok
wait_client 20
# Windows' exit code -1 reaches the shell as its low byte.
[ "$code" -eq 255 ] || fail "the shell ended with exit code $code after the crash"
echo "the browser process ending gave the Error box and exit code -1"

# A runtime without the later interfaces (as at 94): no background colour
# and no browser-keys setting, so the keys are held back through the
# accelerator-key event instead; other keys pass.
cat > "$work/script.json" <<'JSON'
[{"record": true}, {"key": 116}, {"key": 65}, {"close": true}]
JSON
KESTRELON_STANDIN_LACKS=ICoreWebView2Settings3,ICoreWebView2Settings5,ICoreWebView2Settings6,ICoreWebView2Controller2 \
  start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel "$panel" --echo "$panel/ip"
await_log '"done":true|"failed"' 60
wait_client 30
[ "$code" -eq 0 ] || fail "the shell ended with exit code $code on an older runtime"
python3 - "$work/log" <<'PY' || fail "see above"
import json, sys
log = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
record = next(e["record"] for e in log if "record" in e)
keys = {e["key"]: e["handled"] for e in log if "key" in e}
problems = []
if record["acceleratorHandlers"] != 1 or "AreBrowserAcceleratorKeysEnabled" in record["settings"]:
    problems.append(f"browser keys not held back through the event: {record}")
if record["background"] is not None or not record["visible"]:
    problems.append(f"the missing interfaces were not passed over: {record}")
if keys != {116: True, 65: False}:
    problems.append(f"F5 must be held back and A passed: {keys}")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "an older runtime: later interfaces passed over, browser keys held back through the event"
