#!/usr/bin/env bash
# CPU and memory of the desktop client with its window open, beside a bare
# WebKitGTK window showing a static page, and beside the client built with
# the page as it was before its motion was made cheap
# (bench/fixtures/index-before.html), in one run:
#
#   bash bench/desktop_cpu.sh [SECONDS]
#
# Each client is measured visible and idle, visible and connected to the
# demo panel (the stand-in engine reports about 2.4 MB/s down, 0.3 MB/s up),
# and minimised while connected. For each state: the CPU time of each of its
# processes (the client, WebKitWebProcess, WebKitNetworkProcess, the engine)
# over SECONDS (default 30), as a percentage of one core, and the memory
# (PSS, from /proc/PID/smaps_rollup) of all of them but the engine, as the
# desktop memory benchmark counts it. Then the start-up time to the window
# being shown, median of three starts.
#
# It uses the demo build (build/demo: panel and echo service on
# 127.0.0.1:18765, the stand-in engine as sing-box) and a second one with the
# earlier page embedded (build/demo-before), and runs under its own X server
# with openbox when there is no display: minimising needs a window manager.
# Other work on the machine inflates the figures; run it on a quiet one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
port=18765
build="$root/build/demo"
before="$root/build/demo-before"
settle=10
title="Kestrelon 直播端"

if [ -z "${DISPLAY:-}" ]; then
  # -noreset: a server that resets when its last client leaves refuses the
  # next one for a moment.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
fi

for tool in openbox xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "desktop_cpu: $tool is missing; run scripts/setup" >&2; exit 1; }
done

demo_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DKESTRELON_DEFAULT_PANEL_URL="http://127.0.0.1:$port"
  -DKESTRELON_ECHO_URL="http://127.0.0.1:$port/ip")
cmake -S "$root" -B "$build" "${demo_flags[@]}" >/dev/null
cmake --build "$build" --target kestrelon devpanel fake-engine bare-webkit >/dev/null
cmake -S "$root" -B "$before" "${demo_flags[@]}" -DKESTRELON_BUILD_TESTS=OFF -DKESTRELON_BUILD_BENCH=OFF \
  -DKESTRELON_UI_HTML="$root/bench/fixtures/index-before.html" >/dev/null
cmake --build "$before" --target kestrelon >/dev/null
install -m 0755 "$build/tools/fake-engine" "$build/src/sing-box"
install -m 0755 "$build/tools/fake-engine" "$before/src/sing-box"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
fi

"$build/tools/devpanel" --host 127.0.0.1 --port "$port" --codes "$root/tools/devpanel/demo-codes.json" >"$work/panel.out" &
pids+=($!)
for _ in $(seq 1 50); do grep -q '^listening ' "$work/panel.out" && break; sleep 0.1; done
grep -q '^listening ' "$work/panel.out" || { echo "desktop_cpu: the demo panel did not start (port $port taken?)" >&2; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
hz=$(getconf CLK_TCK)

# The process and all its descendants.
tree() {
  local p=$1
  echo "$p"
  for c in $(ps -o pid= --ppid "$p"); do tree "$c"; done
}

# "PID COMM TICKS" for each process of the tree (user and system time).
snapshot() {
  for p in $(tree "$1"); do
    awk -v p="$p" '{ sub(/^[0-9]+ \(/, ""); n = index($0, ") "); comm = substr($0, 1, n - 1);
      split(substr($0, n + 2), f, " "); gsub(/ /, "_", comm); print p, comm, f[12] + f[13] }' \
      "/proc/$p/stat" 2>/dev/null || true
  done | sort -k1,1
}

# PSS in KiB of the tree but the engine.
pss() {
  local t=0 p v
  for p in $(tree "$1"); do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = "sing-box" ] && continue
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null) || continue
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

# One table row: CPU of each kind of process over $secs, and the memory.
measure() {
  local label=$1 pid=$2 t0 t1
  snapshot "$pid" >"$work/a"
  t0=$(now_ms)
  sleep "$secs"
  snapshot "$pid" >"$work/b"
  t1=$(now_ms)
  local kib
  kib=$(pss "$pid")
  # A process that started meanwhile counts from zero.
  join -a 2 -e 0 -o 2.2,1.3,2.3 "$work/a" "$work/b" |
    awk -v label="$label" -v ms=$((t1 - t0)) -v hz="$hz" -v kib="$kib" '
      { d = ($3 - $2) * 100 / hz / (ms / 1000)
        if ($1 == "kestrelon" || $1 == "bare-webkit") ui += d
        else if ($1 ~ /^WebKitWebProces/) web += d
        else if ($1 ~ /^WebKitNetworkPr/) net += d
        else if ($1 == "sing-box") { eng += d; engine = 1 }
        else other += d
        total += d }
      END { printf "| %-44s | %9.1f | %7.1f | %7.1f | %6s | %5.1f | %5.1f | %7.1f |\n",
              label, ui, web, net, engine ? sprintf("%.1f", eng) : "-", other, total, kib / 1024
            if (label ~ /connected/ && !engine) print "  (the engine was gone: the row is not a connected one)" }'
}

# Starts a program with a fresh data folder and waits for its window; the
# pid goes to $work/pid, the data folder to $work/data, the window to
# $work/window, and the milliseconds it took are printed.
start() {
  local name=$1
  shift
  local data t0 w=""
  data=$(mktemp -d -p "$work")
  t0=$(now_ms)
  XDG_CONFIG_HOME="$data/config" XDG_DATA_HOME="$data/share" XDG_CACHE_HOME="$data/cache" "$@" >/dev/null 2>&1 &
  echo $! >"$work/pid"
  echo "$data" >"$work/data"
  for _ in $(seq 1 3000); do
    w=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -1) && [ -n "$w" ] && break
    sleep 0.01
  done
  [ -n "$w" ] || { echo "desktop_cpu: no window from $*" >&2; exit 1; }
  echo "$w" >"$work/window"
  echo $(($(now_ms) - t0))
}

stop() {
  local p
  p=$(cat "$work/pid")
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

startup() {
  local name=$1
  shift
  for _ in 1 2 3; do
    start "$name" "$@"
    stop
  done | median
}

# The three states of one client build. The client's code field has the
# focus at start; the earlier page's is the second stop of its tab order.
client() {
  local label=$1 exe=$2 tabs=$3 pid data window
  start "$title" "$exe" >/dev/null
  pid=$(cat "$work/pid")
  data=$(cat "$work/data")
  window=$(cat "$work/window")
  sleep "$settle"
  measure "$label: visible, idle" "$pid"

  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool windowfocus --sync "$window"
  for _ in $(seq 1 "$tabs"); do xdotool key --clearmodifiers Tab; done
  xdotool type --delay 20 DEMO-0001
  xdotool key Return
  for _ in $(seq 1 300); do [ -f "$data/config/KestrelonClient/state.json" ] && break; sleep 0.1; done
  [ -f "$data/config/KestrelonClient/state.json" ] || { echo "desktop_cpu: $label did not connect" >&2; exit 1; }
  sleep 5
  measure "$label: visible, connected, live traffic" "$pid"

  xdotool windowminimize --sync "$window"
  sleep 3
  measure "$label: minimised, connected" "$pid"
  stop
}

echo "desktop CPU (% of one core, over ${secs}s; engine: the stand-in) and memory (PSS, engine excluded)"
echo "under Xvfb with openbox: software rendering; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
printf "| %-44s | %9s | %7s | %7s | %6s | %5s | %5s | %7s |\n" "program, state" "UI proc." "web" "network" "engine" "other" "total" "PSS MiB"
printf "|%s|%s|%s|%s|%s|%s|%s|%s|\n" "$(printf -- '-%.0s' {1..46})" "-----------" "---------" "---------" "--------" "-------" "-------" "---------"

start bare-webkit "$build/tests/desktop/bare-webkit" >/dev/null
sleep "$settle"
measure "bare window, static page: visible" "$(cat "$work/pid")"
stop
client "client" "$build/src/kestrelon" 0
client "client, page before" "$before/src/kestrelon" 2

echo
echo "start-up to window shown (median of 3):"
echo "    bare window, static page     $(startup bare-webkit "$build/tests/desktop/bare-webkit") ms"
echo "    client                       $(startup "$title" "$build/src/kestrelon") ms"
echo "    client, page before          $(startup "$title" "$before/src/kestrelon") ms"
