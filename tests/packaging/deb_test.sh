#!/usr/bin/env bash
# The Debian packages that CPack builds from the install rules, the client
# and the engine: their fields, their dependencies (the client's computed
# from the programs), their files (the install rules' and no others; the
# engine the very file scripts/engine made), the engine's maintainer scripts,
# and lintian with no error or warning beyond the engine's justified
# overrides. Prints the file lists and lintian's output.
#
#   deb_test.sh BUILD_DIR ENGINE_DIR
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 engine_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
debs=("$work"/*.deb)
[ ${#debs[@]} -eq 2 ] || fail "cpack made not two .deb files: ${debs[*]}"
deb=$(ls "$work"/kestrelon_*.deb)
engine_deb=$(ls "$work"/kestrelon-engine_*.deb)
version=$(sed -n 's/^project(kestrelon VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrelon ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), the project says $version"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
# Computed from the programs: the web view for the window, curl for both.
depends=$(field Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libc6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
description=$(field Description)
grep -q 'live-streaming' <<<"$description" || fail "no English description: $description"
grep -q '直播' <<<"$description" || fail "no Chinese description: $description"
grep -q 'adduser USER kestrelon' <<<"$description" || fail "the description does not say how to join the group"
[ "$(field Recommends)" = kestrelon-engine ] || fail "Recommends: $(field Recommends)"

echo "--- files"
dpkg-deb -c "$deb" | awk '{ print $1, $6, $7, $8 }' | tee "$work/list"
# Only folders under /usr, and no file the install rules do not name: the
# install test checks the rules' own list, so here the two must agree.
paths=$(awk '{ print $2 }' "$work/list" | sed 's|^\./|/|')
if grep -vE '^/usr(/|$)|^/$' <<<"$paths"; then fail "files outside /usr"; fi
for f in /usr/bin/kestrelon /usr/lib/kestrelon/kestrelon /usr/lib/kestrelon/kestrelon-headless \
  /usr/share/applications/kestrelon.desktop /usr/share/doc/kestrelon/copyright \
  /usr/share/doc/kestrelon/changelog.gz /usr/share/icons/hicolor/48x48/apps/kestrelon.png; do
  grep -qx "$f" <<<"$paths" || fail "$f is not in the package"
done
if grep -q 'sing-box' <<<"$paths"; then fail "the client package must not carry the engine: kestrelon-engine does"; fi
grep -q '^lrwxrwxrwx ./usr/bin/kestrelon -> ../lib/kestrelon/kestrelon$' "$work/list" ||
  fail "/usr/bin/kestrelon is not the link to ../lib/kestrelon/kestrelon"

engine_field() { dpkg-deb -f "$engine_deb" "$1"; }
[ "$(engine_field Package)" = kestrelon-engine ] || fail "Package: $(engine_field Package)"
[ "$(engine_field Version)" = "$version" ] || fail "engine Version $(engine_field Version)"
[ "$(engine_field Section)" = net ] || fail "engine Section: $(engine_field Section)"
for dep in adduser libcap2-bin debconf-2.0; do
  grep -q "\b$dep\b" <<<"$(engine_field Depends)" || fail "the engine's Depends lacks $dep: $(engine_field Depends)"
done
grep -q 'adduser USER kestrelon' <<<"$(engine_field Description)" || fail "the engine's description does not name the group"
echo "--- engine files"
dpkg-deb -c "$engine_deb" | awk '{ print $1, $2, $6 }' | tee "$work/engine-list"
diff <(printf '%s\n' ./usr/lib/kestrelon/sing-box ./usr/share/doc/kestrelon-engine/changelog.gz \
    ./usr/share/doc/kestrelon-engine/copyright ./usr/share/lintian/overrides/kestrelon-engine) \
  <(awk '$1 !~ /^d/ { print $3 }' "$work/engine-list" | sort) || fail "the engine package's files differ (< wanted)"
# Root's and runnable by anyone until postinst hands it to the group.
grep -qx -- '-rwxr-xr-x root/root ./usr/lib/kestrelon/sing-box' "$work/engine-list" ||
  fail "the engine is not packed root/root 0755"
mkdir "$work/engine"
dpkg-deb -x "$engine_deb" "$work/engine"
cmp "$work/engine/usr/lib/kestrelon/sing-box" "$engine_dir/sing-box" || fail "the packed engine is not scripts/engine's"
copyright=$work/engine/usr/share/doc/kestrelon-engine/copyright
grep -q 'unmodified build of the Go module' "$copyright" && grep -q 'Source: https://' "$copyright" &&
  grep -q '/usr/share/common-licenses/GPL-3' "$copyright" || fail "the engine's copyright lacks the notice or the licence"
dpkg-deb -e "$engine_deb" "$work/control"
for f in config templates postinst postrm; do [ -f "$work/control/$f" ] || fail "the engine package has no $f"; done
grep -q '^Default: true$' "$work/control/templates" || fail "the debconf question is not yes by default"
grep -q 'dpkg-statoverride --update --add root kestrelon 0750' "$work/control/postinst" &&
  grep -q 'setcap cap_net_admin' "$work/control/postinst" || fail "postinst does not hand the engine to the group"

echo "--- lintian"
for p in "$deb" "$engine_deb"; do
  lintian --fail-on error,warning --tag-display-limit 0 "$p" 2>&1 | tee -a "$work/lintian" ||
    fail "lintian reports errors or warnings for $(basename "$p")"
done
for p in "$deb" "$engine_deb"; do echo "$(basename "$p"): $(stat -c %s "$p") bytes"; done
echo "lintian: no errors or warnings"
