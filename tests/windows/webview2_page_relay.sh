#!/usr/bin/env bash
# The real page in Debian's Chromium against the real kestrelon.exe under
# wine: the stand-in runtime relays the page's side of the bridge to the
# Playwright test (webview2_page_relay.mjs), with the devpanel and the
# stand-in engine. The echo service the client checks the tunnel with is the
# build's public one; a proxy of the test's own answers for it, with a
# certificate of a test root the prefix trusts for the run.
#
#   webview2_page_relay.sh WINE64 KESTRELON_EXE FAKE_ENGINE_EXE DEVPANEL CODES STANDIN_DLL WINHELPER NODE PAGE SHOT ECHO_URL
#
# KEEP=1 leaves the work folder in place for a look.
set -euo pipefail
wine=$1 client=$2 engine=$3 devpanel=$4 codes=$5 standin=$6 winhelper=$7 node=$8 page=$9 shot=${10} echo_url=${11}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/webview2_lib.sh"
setup_common
proxy_pid= root_key=
finish() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
  [ -n "$root_key" ] && "$wine" reg delete "$root_key" /f > /dev/null 2>&1
  cleanup
}
trap finish EXIT
install_runtime 131.0.2903.112
cp "$client" "$work/app/kestrelon.exe"
cp "$engine" "$work/app/sing-box.exe"

start_devpanel "$devpanel" "$codes"
mkdir -p "$data"
printf '{\n  "autoStart": false,\n  "minimizeOnClose": false,\n  "panelUrl": "%s"\n}' "$panel" > "$data/settings.json"

# The echo service's name on a certificate of a root made for this run.
echo_host=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlsplit(sys.argv[1]).hostname or "")' "$echo_url")
[ -n "$echo_host" ] || fail "no host in the echo address $echo_url"
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrelon test root" -keyout root.key -out root.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$echo_host" -keyout echo.key -out echo.csr
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$echo_host" > echo.ext
  openssl x509 -req -in echo.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile echo.ext -out echo.pem
  openssl x509 -in root.pem -outform der -out root.der
) > /dev/null 2>&1 || fail "cannot make the test certificates"
# The user's root store in the registry, as the system keeps it: a key named
# by the certificate's SHA-1 holding the certificate as a serialized property.
read -r thumb blob < <(python3 - "$work/root.der" <<'PY'
import hashlib, struct, sys
der = open(sys.argv[1], "rb").read()
print(hashlib.sha1(der).hexdigest().upper(), (struct.pack("<III", 32, 1, len(der)) + der).hex())
PY
)
root_key="HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb"
"$wine" reg add "$root_key" /v Blob /t REG_BINARY /d "$blob" /f > /dev/null 2>&1 || fail "cannot trust the test root"

python3 "$here/echo_proxy.py" "$work/echo.pem" "$work/echo.key" 203.0.113.7 > "$work/proxy" 2>&1 &
proxy_pid=$!
within 10 test -s "$work/proxy" || fail "the echo proxy did not start"
proxy="http://127.0.0.1:$(head -1 "$work/proxy")"

: > "$work/log"
export HTTPS_PROXY=$proxy https_proxy=$proxy NO_PROXY= no_proxy=
export FAKE_ENGINE_DOWN_BPS=2400000 FAKE_ENGINE_UP_BPS=310000
export KESTRELON_STANDIN_LOG
KESTRELON_STANDIN_LOG=$(winpath "$work/log")
RELAY_CLIENT=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$wine" "$work/app/kestrelon.exe") \
  RELAY_WORK=$work RELAY_DATA=$data RELAY_SHOT=$shot RELAY_PAGE_SOURCE=$page \
  "$node" --test "$here/webview2_page_relay.mjs" || fail "the page test failed"
[ "$(engines)" -eq 0 ] || fail "sing-box.exe still runs after the test"
