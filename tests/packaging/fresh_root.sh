#!/usr/bin/env bash
# Both Debian packages on a machine that has never seen this project: a
# fresh Debian 12 root (debootstrap), where apt installs them with every
# dependency they name and debconf's default answer. Then:
#  - the engine is root:kestrelon 0750 with its capabilities (statoverride);
#  - a user outside the group kestrelon cannot run it at all;
#  - a user in the group, unprivileged, runs the installed client inside a
#    network namespace of the check's own, wired to an exit namespace (a
#    Shadowsocks server and an address echo, as in the tunnel tests): it
#    redeems a code at a devpanel on its loopback, the installed engine
#    creates its TUN device with the file's capabilities and takes the
#    default route, so the echo sees the exit's address instead of the
#    client's, and Disconnect removes the device and gives the routes back.
# Needs root and the network to a Debian mirror; slow (minutes), so
# scripts/package --check runs it rather than CI.
#
#   fresh_root.sh DEB ENGINE_DEB DEVPANEL
#
# KEEP=1 leaves the root in place for a look.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
deb=$1 engine_deb=$2 devpanel=$3

work=$(mktemp -d)
target=$work/root
ns=kestrelon-check$$ exit_ns=kestrelon-exit$$
panel_pid= client_pid= to_client= mounted= netns=
cleanup() {
  [ -n "$to_client" ] && exec {to_client}>&-
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  # Whatever still runs in the namespace (an engine) goes with it.
  if [ -n "$netns" ]; then
    for n in "$ns" "$exit_ns"; do ip netns pids "$n" 2>/dev/null | xargs -r kill -9 2>/dev/null || true; done
  fi
  wait 2>/dev/null || true
  [ -n "$netns" ] && { ip netns delete "$ns"; ip netns delete "$exit_ns"; } 2>/dev/null || true
  [ -n "$mounted" ] && umount "$target/proc" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/out" ] && { echo "--- client output (without traffic events)" >&2; grep -v '"event":"traffic"' "$work/out" >&2; }
  log=$target/home/streamer/.config/KestrelonClient/singbox.log
  [ -f "$log" ] && { echo "--- engine log" >&2; tail -30 "$log" >&2; }
  exit 1
}
step() { printf '%s  %s\n' "$(date +%T)" "$*"; }
in_root() { chroot "$target" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# The machine's own mirror, so the root sees the same archive (and proxy).
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}

t0=$SECONDS
step "debootstrap bookworm from $mirror"
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
t1=$SECONDS
cat > "$target/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$target/etc/resolv.conf"
mount -t proc proc "$target/proc"
mounted=1
# The root's /dev holds only the basic devices; the engine needs the TUN one.
if [ ! -c "$target/dev/net/tun" ]; then
  mkdir -p "$target/dev/net"
  mknod -m 666 "$target/dev/net/tun" c 10 200
fi
cp "$deb" "$engine_deb" "$target/tmp/"
step "apt installs $(basename "$deb") and $(basename "$engine_deb") with their dependencies"
in_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get update failed"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "/tmp/$(basename "$deb")" "/tmp/$(basename "$engine_deb")" >>"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log" >&2; fail "apt could not install the packages"; }
t2=$SECONDS
for p in kestrelon kestrelon-engine; do
  in_root dpkg -s "$p" | grep -q '^Status: install ok installed' || fail "$p is not installed"
done

engine=/usr/lib/kestrelon/sing-box
rights=$(in_root stat -c '%U:%G %a' "$engine")
caps=$(in_root getcap "$engine")
override=$(in_root dpkg-statoverride --list "$engine")
echo "engine: $rights; $caps; statoverride: $override"
[ "$rights" = "root:kestrelon 750" ] || fail "the engine is $rights, not root:kestrelon 750"
grep -q 'cap_net_bind_service,cap_net_admin=ep' <<<"$caps" || fail "the engine lacks its capabilities: $caps"
[ "$override" = "root kestrelon 750 $engine" ] || fail "no statoverride keeps the rights: $override"

in_root useradd --create-home streamer
in_root adduser --quiet streamer kestrelon
in_root useradd --create-home outsider
as() {
  local user=$1
  shift
  chroot "$target" setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="/home/$user" PATH=/usr/bin:/bin "$@"
}
code=0
refused=$(as outsider "$engine" version 2>&1) || code=$?
echo "outsider runs the engine: exit $code: $refused"
[ "$code" -eq 126 ] && grep -q 'Permission denied' <<<"$refused" || fail "a user outside the group could run the engine"
as streamer "$engine" version | head -1 | grep -q '^sing-box version' || fail "a member of the group cannot run the engine"

# The client's namespace: loopback for the panel, and a wire to the exit's
# namespace, its default route. The exit: the installed engine (run by root
# here) serving Shadowsocks 2022, and an echo of the caller's address.
ip netns add "$ns"
ip netns add "$exit_ns"
netns=1
ip -n "$ns" link set lo up
ip -n "$exit_ns" link set lo up
ip -n "$ns" link add wire0 type veth peer name wire1 netns "$exit_ns"
ip -n "$ns" addr add 10.250.0.2/24 dev wire0
ip -n "$exit_ns" addr add 10.250.0.1/24 dev wire1
ip -n "$ns" link set wire0 up
ip -n "$exit_ns" link set wire1 up
ip -n "$ns" route add default via 10.250.0.1 dev wire0
# The echo lies beyond the wire's subnet, as the Internet does: the engine
# leaves the routes of connected subnets alone.
ip -n "$exit_ns" addr add 10.251.0.1/32 dev lo
key=$(head -c 16 /dev/urandom | base64)
cat > "$work/exit.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "shadowsocks", "listen": "10.250.0.1", "listen_port": 8388,
               "method": "2022-blake3-aes-128-gcm", "password": "$key"}],
 "outbounds": [{"type": "direct"}]}
EOF
ip netns exec "$exit_ns" "$target$engine" run -c "$work/exit.json" > "$work/exit.log" 2>&1 &
ip netns exec "$exit_ns" python3 -c '
import http.server as h
class Echo(h.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
h.HTTPServer(("10.251.0.1", 8080), Echo).serve_forever()' > "$work/echo.log" 2>&1 &
echo_seen() { ip netns exec "$ns" curl -s -m 5 http://10.251.0.1:8080/ip; }
for ((i = 0; i < 100; i++)); do [ "$(echo_seen)" = 10.250.0.2 ] && break; sleep 0.1; done
[ "$(echo_seen)" = 10.250.0.2 ] || fail "the echo does not see the client's own address before connecting"
routes_before=$(ip -n "$ns" route show table all | sort)
rules_before=$(ip -n "$ns" rule show | sort)

cat > "$work/codes.json" <<EOF
{"codes": {"CHECK-1": {"version": 1, "exit_name": "check", "exit_ip": "10.251.0.1", "poll_interval": 600,
  "config": {"log": {"level": "info"},
             "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "kestrelon0",
                           "address": ["172.19.0.1/30"], "auto_route": true, "stack": "system"}],
             "outbounds": [{"type": "shadowsocks", "tag": "proxy", "server": "10.250.0.1", "server_port": 8388,
                            "method": "2022-blake3-aes-128-gcm", "password": "$key"},
                           {"type": "direct", "tag": "direct"}],
             "route": {"auto_detect_interface": true, "final": "proxy"}}}}}
EOF
ip netns exec "$ns" "$devpanel" --port 0 --codes "$work/codes.json" > "$work/panel" 2>&1 &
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

step "streamer (group kestrelon, not root) connects with the installed client in namespace $ns"
mkfifo "$work/in"
ip netns exec "$ns" chroot "$target" setpriv --reuid=streamer --regid=streamer --init-groups \
  env -i HOME=/home/streamer PATH=/usr/bin:/bin /usr/lib/kestrelon/kestrelon-headless \
  --default-panel-url "$panel" --echo-url http://10.251.0.1:8080/ip < "$work/in" > "$work/out" 2>&1 &
client_pid=$!
exec {to_client}> "$work/in"
await '^\{"event":"status"' 30
echo '{"id":1,"call":"Redeem","args":["CHECK-1"]}' >&"$to_client"
# The client's own check asks the echo through the tunnel: the exit's address.
await '"exitIP":"10.251.0.1","code":"CHECK-1","version":1,"message":"已连接"' 90
link=$(ip -n "$ns" -o link show kestrelon0 2>/dev/null) || fail "no TUN device kestrelon0 while connected"
uid=$(in_root id -u streamer)
# Engines of this namespace only: others may run on the machine.
owner=$(ps -o uid=,comm= -p "$(ip netns pids "$ns" | paste -sd,)" | awk '$2 == "sing-box" { print $1 }' | sort -u | tr '\n' ' ')
echo "connected: $(cut -d' ' -f2-3 <<<"$link") engine runs as uid $owner(streamer is $uid)"
[ "$owner" = "$uid " ] || fail "the engine runs as uid '$owner', not streamer's $uid"
ip -n "$ns" rule show | grep -q 'lookup' || fail "no routing rules while connected"
[ "$(ip -n "$ns" rule show | sort)" != "$rules_before" ] || fail "the engine did not take the routes"
seen=$(echo_seen)
echo "the echo sees $seen through the tunnel (10.250.0.2 without it)"
[ "$seen" = 10.251.0.1 ] || fail "traffic from the namespace does not leave through the exit: the echo sees '$seen'"

echo '{"id":2,"call":"Disconnect","args":[]}' >&"$to_client"
await '"id":2,"result":\{"connected":false' 30
for ((i = 0; i < 50; i++)); do ip -n "$ns" link show kestrelon0 >/dev/null 2>&1 || break; sleep 0.1; done
if ip -n "$ns" link show kestrelon0 >/dev/null 2>&1; then fail "the TUN device is left after Disconnect"; fi
[ "$(ip -n "$ns" rule show | sort)" = "$rules_before" ] || fail "the rules are not as before: $(ip -n "$ns" rule show)"
[ "$(ip -n "$ns" route show table all | sort)" = "$routes_before" ] || fail "the routes are not as before"
[ "$(echo_seen)" = 10.250.0.2 ] || fail "after Disconnect the echo does not see the client's own address"
exec {to_client}>&-
to_client=
code=0
wait "$client_pid" || code=$?
client_pid=
[ "$code" -eq 0 ] || fail "the client ended with exit code $code"
t3=$SECONDS
step "disconnected: the device is gone, rules and routes as before, the echo sees 10.250.0.2 again"
echo "times: debootstrap $((t1 - t0)) s, apt install $((t2 - t1)) s, checks and connect $((t3 - t2)) s, total $((t3 - t0)) s"
