#!/usr/bin/env bash
# Start-up time and memory of the desktop client beside a bare WebKitGTK
# window showing a static page, measured in one run. The bare window is
# measured twice: with a small page, and with the client's own page as a
# static file (no bridge, no backend), so that what the shell costs and what
# the page costs can be told apart.
#
#   bash bench/desktop_memory.sh [RUNS]
#
# For each program: the time from start to its window being shown (median of
# RUNS starts, default 5), then the memory of all its processes (the UI
# process, WebKitWebProcess, WebKitNetworkProcess; never the engine) once it
# has sat idle for a while, and for the client again once it has been
# connected to the demo panel for a while. Memory is PSS (each shared page
# split between its users) and RSS, from /proc/PID/smaps_rollup.
#
# It uses the demo build (build/demo: panel and echo service on
# 127.0.0.1:18765, the stand-in engine as sing-box) and runs under its own X
# server when there is no display.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
port=18765
build="$root/build/demo"
settle=8

if [ -z "${DISPLAY:-}" ]; then
  # -noreset: a server that resets when its last client leaves refuses the
  # next one for a moment.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRELON_DEFAULT_PANEL_URL="http://127.0.0.1:$port" \
  -DKESTRELON_ECHO_URL="http://127.0.0.1:$port/ip" >/dev/null
cmake --build "$build" --target kestrelon devpanel fake-engine bare-webkit >/dev/null
install -m 0755 "$build/tools/fake-engine" "$build/src/sing-box"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/devpanel" --host 127.0.0.1 --port "$port" --codes "$root/tools/devpanel/demo-codes.json" >"$work/panel.out" &
pids+=($!)
for _ in $(seq 1 50); do grep -q '^listening ' "$work/panel.out" && break; sleep 0.1; done

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The process and all its descendants but the engine.
tree() {
  local p=$1
  echo "$p"
  for c in $(ps -o pid= --ppid "$p"); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = "sing-box" ] && continue
    tree "$c"
  done
}

# "NAME PSS_KB RSS_KB" per process, then "total PSS_KB RSS_KB".
memory() {
  local tp=0 tr=0
  for p in $(tree "$1"); do
    local name pss rss
    name=$(cat /proc/"$p"/comm 2>/dev/null) || continue
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null)
    rss=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null)
    [ -n "$pss" ] || continue
    printf '    %-22s PSS %7d KiB   RSS %7d KiB\n' "$name" "$pss" "$rss"
    tp=$((tp + pss))
    tr=$((tr + rss))
  done
  printf '    %-22s PSS %7d KiB   RSS %7d KiB\n' "total" "$tp" "$tr"
  echo "$tp $tr" >"$work/last"
}

# Starts a program with a fresh data folder, waits for its window; prints
# the milliseconds it took and leaves the pid in $work/pid.
start() {
  local title=$1
  shift
  local data
  data=$(mktemp -d -p "$work")
  local t0
  t0=$(now_ms)
  XDG_CONFIG_HOME="$data/config" XDG_DATA_HOME="$data/share" XDG_CACHE_HOME="$data/cache" "$@" >/dev/null 2>&1 &
  echo $! >"$work/pid"
  echo "$data" >"$work/data"
  until xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; do sleep 0.01; done
  echo $(($(now_ms) - t0))
}

stop() {
  local p
  p=$(cat "$work/pid")
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure_startup() {
  local title=$1
  shift
  for _ in $(seq 1 "$runs"); do
    start "$title" "$@"
    stop
  done | median
}

echo "desktop start-up and memory ($runs starts each, median; memory after ${settle}s)"
echo

bare=("$build/tests/desktop/bare-webkit")
bare_page=("$build/tests/desktop/bare-webkit" "$build/src/ui/index.html")  # the page as assembled
small_ms=$(measure_startup bare-webkit "${bare[@]}")
page_ms=$(measure_startup bare-webkit "${bare_page[@]}")
client_ms=$(measure_startup "Kestrelon 直播端" "$build/src/kestrelon")
echo "start-up to window shown (median):"
echo "    bare window, small page      ${small_ms} ms"
echo "    bare window, client's page   ${page_ms} ms"
echo "    client                       ${client_ms} ms"
echo

idle() {
  local label=$1 title=$2
  shift 2
  start "$title" "$@" >/dev/null
  sleep "$settle"
  echo "$label:"
  memory "$(cat "$work/pid")"
  stop
}

idle "bare window, small page, idle" bare-webkit "${bare[@]}"
read -r small_pss small_rss <"$work/last"
idle "bare window, client's page, idle" bare-webkit "${bare_page[@]}"
read -r page_pss page_rss <"$work/last"

start "Kestrelon 直播端" "$build/src/kestrelon" >/dev/null
client=$(cat "$work/pid")
data=$(cat "$work/data")
sleep "$settle"
echo "client, idle:"
memory "$client"
read -r idle_pss idle_rss <"$work/last"

window=$(xdotool search --onlyvisible --name "^Kestrelon 直播端\$" | head -1)
# The code field has the focus at start.
xdotool windowfocus --sync "$window"
xdotool type --delay 20 DEMO-0001
xdotool key Return
for _ in $(seq 1 300); do [ -f "$data/config/KestrelonClient/state.json" ] && break; sleep 0.1; done
if [ ! -f "$data/config/KestrelonClient/state.json" ]; then
  echo "client did not connect" >&2
  exit 1
fi
sleep "$settle"
echo "client, connected (live traffic):"
memory "$client"
read -r conn_pss conn_rss <"$work/last"
stop

echo
awk -v s="$small_pss" -v p="$page_pss" -v i="$idle_pss" -v c="$conn_pss" \
    -v sr="$small_rss" -v pr="$page_rss" -v ir="$idle_rss" -v cr="$conn_rss" 'BEGIN {
  printf "client vs bare window with the same page:  PSS idle %+.1f %%, connected %+.1f %%;  RSS idle %+.1f %%, connected %+.1f %%\n",
    (i - p) * 100 / p, (c - p) * 100 / p, (ir - pr) * 100 / pr, (cr - pr) * 100 / pr
  printf "client vs bare window with a small page:   PSS idle %+.1f %%, connected %+.1f %%;  RSS idle %+.1f %%, connected %+.1f %%\n",
    (i - s) * 100 / s, (c - s) * 100 / s, (ir - sr) * 100 / sr, (cr - sr) * 100 / sr
}'
