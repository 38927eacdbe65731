#!/usr/bin/env bash
# Builds the Windows installer a player runs: a release launcher built with a community's
# deployment file, cross-compiled with mingw-w64 and packed with NSIS.
#
#   scripts/package-windows.sh [--unsigned-releases] DEPLOYMENT.json [OUTPUT_DIR]
#
# The installer lands in OUTPUT_DIR (default: the build folder) as
# SolvaneRoleplayLauncher-VERSION-setup.exe, and its path is printed last. The local stack's
# deployment file, or one that names an extra certificate (extra_ca_file,
# page_tls_certificate_file), is refused: the program trusts what the player's system trusts.
#
# A deployment without release_public_key is refused too, since its launcher would install
# whatever the update server hands out, unless --unsigned-releases says that is meant.
#
# SLV_PACKAGE_BUILD_DIR=DIR builds in DIR instead of build/package-windows.
set -euo pipefail

die() {
  echo "package-windows.sh: $*" >&2
  exit 1
}
unsigned=0
if [ "${1:-}" = --unsigned-releases ]; then
  unsigned=1
  shift
fi
case "${1:-}" in
  "" | -h | --help)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    [ -n "${1:-}" ] && exit 0 || exit 2
    ;;
esac
[ $# -le 2 ] || die "too many arguments (try --help)"
[ -f "$1" ] || die "no deployment file at $1"
deployment=$(realpath "$1")
output=""
if [ $# -eq 2 ]; then
  mkdir -p "$2"
  output=$(realpath "$2")
fi

cd "$(dirname "$0")/.."
[ "$deployment" != "$(realpath deploy/devstack.json)" ] ||
  die "deploy/devstack.json is the local stack's; a player's installer needs the community's own file"
build=${SLV_PACKAGE_BUILD_DIR:-build/package-windows}

scripts/install-deps.sh --all
key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("release_public_key", ""))' "$deployment")
[ -n "$key" ] || [ "$unsigned" = 1 ] ||
  die "$1 names no release_public_key, so its launcher would install whatever the update server hands out; add the community's minisign public key (README, \"Signed releases\") or pass --unsigned-releases"
scripts/build-mingw-deps.sh
scripts/restore-webview2.sh

# The release configuration refuses a deployment that adds trust of its own (cmake/deployment_rules.cmake).
cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DSLV_DEPLOYMENT="$deployment" -DSLV_BUILD_TESTS=OFF -DSLV_BUILD_BENCH=OFF -DSLV_BUILD_WINDOW=ON >/dev/null
cmake --build "$build" --target windows_installer
installer=$(ls "$build"/SolvaneRoleplayLauncher-*-setup.exe)

if [ -n "$output" ]; then
  cp "$installer" "$output/"
  installer="$output/$(basename "$installer")"
fi
echo "$installer"
