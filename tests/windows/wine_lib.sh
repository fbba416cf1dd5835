# Sourced by the Windows test scripts.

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
