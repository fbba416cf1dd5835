#!/usr/bin/env bash
# Makes a wine prefix in which the real engine (a Go program) runs: Go's
# runtime and the engine's network monitor call three functions that wine 8
# lacks (ProcessPrng in bcryptprimitives.dll; InitializeIpInterfaceEntry and
# GetIpInterfaceEntry in iphlpapi.dll), so the prefix's system folder gets
# small stand-ins for them (wine-shims/, built here with the cross compiler).
# Programs in it must run with WINEDLLOVERRIDES naming iphlpapi=n. Does
# nothing when the prefix is ready.
#
#   engine_prefix.sh WINE64 CC PREFIX
set -euo pipefail
wine=$1 cc=$2 prefix=$3
here=$(cd "$(dirname "$0")" && pwd)

export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
source "$here/wine_lib.sh"
system32=$prefix/drive_c/windows/system32
# The client's filters need the filtering stand-in, as in the other tests' prefix.
trap 'bash "$here/wfp_standin.sh" "$wine" "$cc" "$prefix"' EXIT
[ -f "$system32/iphlpwine.dll" ] && exit 0

echo "creating the wine prefix with the stand-ins" >&2
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init >/dev/null 2>&1
shims=$(mktemp -d)
trap 'rm -rf "$shims"; bash "$here/wfp_standin.sh" "$wine" "$cc" "$prefix"' EXIT
# A new prefix holds wine's own iphlpapi as a file; it stays, renamed.
builtin=$shims/iphlpwine.dll
cp "$system32/iphlpapi.dll" "$builtin"
objdump=${cc%gcc*}objdump
{ echo "LIBRARY iphlpapi"; echo "EXPORTS"
  "$objdump" -p "$builtin" | sed -n '/Ordinal\/Name Pointer/,/^$/p' | awk '/^[[:space:]]*\[/ {print $NF "=iphlpwine." $NF}'
  echo "InitializeIpInterfaceEntry"; echo "GetIpInterfaceEntry"; } > "$shims/iphlpapi.def"
printf 'LIBRARY bcryptprimitives\nEXPORTS\nProcessPrng\n' > "$shims/bcryptprimitives.def"
"$cc" -shared -O2 -o "$shims/iphlpapi.dll" "$here/wine-shims/iphlpapi.c" "$shims/iphlpapi.def"
"$cc" -shared -O2 -o "$shims/bcryptprimitives.dll" "$here/wine-shims/bcryptprimitives.c" "$shims/bcryptprimitives.def" -lbcrypt
"$wineserver" -w
cp "$shims/bcryptprimitives.dll" "$shims/iphlpapi.dll" "$system32/"
cp "$builtin" "$system32/iphlpwine.dll"  # last: it marks the prefix as ready
