#!/usr/bin/env bash
# What the page may ask of the web view, on the stand-in runtime: reading the
# clipboard is granted (the paste button needs it), every other permission
# kind is denied without a prompt, and a download is cancelled before any
# file is saved or a download dialog shows.
#
#   webview2_permissions.sh WINE64 HOST_EXE STANDIN_DLL WINHELPER
set -euo pipefail
wine=$1 host=$2 standin=$3 winhelper=$4
source "$(dirname "$0")/webview2_lib.sh"
setup_common
install_runtime 120.0.2210.91
cp "$host" "$work/app/webview2_host.exe"

# COREWEBVIEW2_PERMISSION_KIND: unknown 0 up to window management 12.
python3 - > "$work/script.json" <<'PY'
import json
steps = [{"permission": kind} for kind in range(13)]
steps += [{"download": "https://kestrelon.invalid/report.bin"}, {"close": True}]
print(json.dumps(steps))
PY
start_client "$work/app/webview2_host.exe" --exe-dir "$(winpath "$work/app")" --panel http://127.0.0.1:9 \
  --echo http://127.0.0.1:9/ip
await_log '"done":true|"failed"' 60
grep -q '"done":true' "$work/log" || fail "the script did not finish"
wait_client 30
[ "$code" -eq 0 ] || fail "the shell ended with exit code $code"

python3 - "$work/log" <<'PY' || fail "see above"
import json, sys
log = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
allow, deny, clipboard_read = 1, 2, 6
states = {e["permission"]: e["state"] for e in log if "permission" in e}
want = {kind: allow if kind == clipboard_read else deny for kind in range(13)}
problems = [f"permission kind {k}: state {states.get(k)}, want {v}" for k, v in want.items() if states.get(k) != v]
downloads = [e for e in log if "download" in e]
if len(downloads) != 1 or not downloads[0]["cancelled"] or downloads[0]["saved"] or downloads[0]["dialog"]:
    problems.append(f"the download was not cancelled: {downloads}")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "clipboard reading granted, every other permission kind denied, the download cancelled"
