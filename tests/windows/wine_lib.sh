# Sourced by the Windows test scripts: what each of them needs to run a
# program of ours under wine beside the devpanel. The functions that read
# $work or $wine expect the script to have set them.

# Runs the command until it succeeds, for up to $1 seconds.
within() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Wine's server: where Debian puts it, else on PATH.
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# A host path as a program under wine reaches it: the host's root is Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The engines started from this test's program folder, $work/app (wine's
# tasklist lists nothing, but each wine process shows its Windows command line).
engine_pids() { ps -eo pid=,args= | grep -F "$(winpath "$work/app")\sing-box.exe" | grep -v grep | awk '{print $1}'; }
engines() { engine_pids | wc -l; }

# Sets `data` to the client's data folder under the prefix's own AppData
# (wine sets that variable itself) and empties it; the caller's cleanup
# removes it afterwards.
client_data_folder() {
  local appdata
  appdata=$("$wine" cmd /c echo %AppData% | tr -d '\r')
  data="$("$wine" winepath -u "$appdata" | tr -d '\r')/KestrelonClient"
  [ -n "$appdata" ] && [ "$data" != /KestrelonClient ] || fail "cannot find the AppData folder"
  rm -rf "$data"
}

# Starts the devpanel $1 on the codes file $2 in the background and sets
# `panel_pid` and `panel`, its address.
start_devpanel() {
  "$1" --port 0 --codes "$2" > "$work/panel" 2>&1 &
  panel_pid=$!
  within 10 grep -q '^listening ' "$work/panel" || fail "devpanel did not start: $(cat "$work/panel")"
  panel="http://$(sed -n 's/^listening //p' "$work/panel" | head -1)"
}
