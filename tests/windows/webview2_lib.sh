# Shared by the window tests (sourced): an X server of the test's own, the
# stand-in WebView2 runtime recorded in the registry as an installed runtime
# is, waits on the stand-in's log, and clean-up.
#
# The caller sets: wine, standin (the stand-in DLL), winhelper; then calls
# setup_common.

client_pid= xvfb_pid= wm_pid= panel_pid= work= data=
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'

fail() {
  echo "FAIL: $*" >&2
  for f in out err log panel; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -c 4000 "$work/$f" >&2; }
  done
  exit 1
}

cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  for pid in $(engine_pids 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  remove_runtime 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; [ -n "$data" ] && rm -rf "$data"; fi
}

source "$(dirname "${BASH_SOURCE[0]}")/wine_lib.sh"

setup_common() {
  work=$(mktemp -d)
  trap cleanup EXIT
  trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
  mkdir -p "$work/app"
  # Wine draws its windows on an X server: the run's own (scripts/test-windows
  # starts one for every program of the prefix), else one of our own.
  if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$work/display" 2>/dev/null &
    xvfb_pid=$!
    within 10 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=:$(head -1 "$work/display")
    # A window manager draws the frame and title bar, as on a desktop.
    if command -v openbox > /dev/null; then
      openbox --sm-disable > /dev/null 2>&1 &
      wm_pid=$!
    fi
  fi
  # The client's data folder starts empty and is removed afterwards.
  client_data_folder
}

# Records the stand-in as the per-user runtime of version $1.
install_runtime() {
  local version=$1
  mkdir -p "$work/runtime/$version/EBWebView/x64"
  cp "$standin" "$work/runtime/$version/EBWebView/x64/EmbeddedBrowserWebView.dll"
  "$wine" reg add "$runtime_key" /v pv /t REG_SZ /d "$version" /f > /dev/null 2>&1
  "$wine" reg add "$runtime_key" /v location /t REG_SZ /d "$(winpath "$work/runtime")" /f > /dev/null 2>&1
}
remove_runtime() { "$wine" reg delete "$runtime_key" /f > /dev/null 2>&1 || true; }

# Starts the program $1 (with arguments) under wine in the background, the
# stand-in reading the script $work/script.json and logging to $work/log.
start_client() {
  : > "$work/log"
  rm -f "$work/out" "$work/err"
  KESTRELON_STANDIN_LOG=$(winpath "$work/log") KESTRELON_STANDIN_SCRIPT=$(winpath "$work/script.json") \
    KESTRELON_STANDIN_PAGE=$(winpath "$work/page.html") "$wine" "$@" > "$work/out" 2> "$work/err" &
  client_pid=$!
}

# Waits for the client to end within $1 seconds; sets `code` to its exit
# code (not in a subshell: only this shell can wait for its child).
wait_client() {
  local limit=$1 i
  code=0
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$client_pid" 2>/dev/null; then
      wait "$client_pid" || code=$?
      client_pid=
      return 0
    fi
    sleep 0.1
  done
  fail "the client still runs after $limit s"
}

# Waits up to $2 seconds for a log line matching the pattern $1.
await_log() {
  within "$2" grep -qE "$1" "$work/log" || fail "no log line matching $1 within $2 s"
}

helper() { "$wine" "$winhelper" "$@" 2>&1 | tr -d '\r'; }
