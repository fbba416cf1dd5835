#!/usr/bin/env bash
# Puts the filtering stand-in (wine-shims/fwpuclnt.c) into a wine prefix's
# system folder, with wine's own fwpuclnt kept beside it under another name
# for every call the stand-in does not make, and tells the prefix to load
# the stand-in rather than wine's built-in one. Wine filters nothing; with
# this the client's filters are kept and recorded (see the source). Does
# nothing when the prefix holds this version of the stand-in.
#
#   wfp_standin.sh WINE64 CC PREFIX
set -euo pipefail
wine=$1 cc=$2 prefix=$3
here=$(cd "$(dirname "$0")" && pwd)

export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
system32=$prefix/drive_c/windows/system32
source_file=$here/wine-shims/fwpuclnt.c
version=$(sha256sum "$source_file" | cut -c1-16)
[ "$(cat "$system32/fwpuclnt.standin" 2>/dev/null)" = "$version" ] && exit 0

echo "installing the filtering stand-in in $prefix" >&2
source "$here/wine_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Wine's own, as the prefix was made with it; it stays under another name.
builtin=$system32/fwpuwine.dll
[ -f "$builtin" ] || cp "$system32/fwpuclnt.dll" "$work/fwpuwine.dll"
[ -f "$builtin" ] && cp "$builtin" "$work/fwpuwine.dll"
own=(FwpmEngineOpen0 FwpmEngineClose0 FwpmTransactionBegin0 FwpmTransactionCommit0 FwpmTransactionAbort0
  FwpmSubLayerAdd0 FwpmFilterAdd0 FwpmFilterDeleteById0 FwpmGetAppIdFromFileName0 FwpmFreeMemory0)
objdump=${cc%gcc*}objdump
{ echo "LIBRARY fwpuclnt"; echo "EXPORTS"
  "$objdump" -p "$work/fwpuwine.dll" | sed -n '/Ordinal\/Name Pointer/,/^$/p' |
    awk '/^[[:space:]]*\[/ {print $NF}' | grep -vxF -f <(printf '%s\n' "${own[@]}") | sed 's/.*/&=fwpuwine.&/'
  printf '%s\n' "${own[@]}"; } > "$work/fwpuclnt.def"
"$cc" -shared -O2 -Wall -o "$work/fwpuclnt.dll" "$source_file" "$work/fwpuclnt.def"
"$wineserver" -w 2>/dev/null || true
cp "$work/fwpuwine.dll" "$builtin"
cp "$work/fwpuclnt.dll" "$system32/fwpuclnt.dll"
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" reg add 'HKCU\Software\Wine\DllOverrides' /v fwpuclnt /d native /f >/dev/null 2>&1
echo "$version" > "$system32/fwpuclnt.standin"  # last: it marks the prefix as ready
