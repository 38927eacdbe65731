#!/usr/bin/env bash
# Builds the Debian package a player installs: a release launcher built with a community's
# deployment file, packed with CPack, and checked with lintian.
#
#   scripts/package.sh [--unsigned-releases] [--version X.Y.Z] DEPLOYMENT.json [OUTPUT_DIR]
#
# --version builds the launcher as that version (default: the source's, 0.1.0 today); a
# community's next launcher needs a higher one, since releases name launchers by version.
#
# The package lands in OUTPUT_DIR (default: the build folder) as
# solvane-roleplay-launcher_VERSION_amd64.deb, and its path is printed last. The local stack's
# deployment file, or one that names an extra certificate (extra_ca_file,
# page_tls_certificate_file), is refused: a package trusts what the player's system trusts.
#
# A deployment without release_public_key is refused too, since its launcher would install
# whatever the update server hands out, unless --unsigned-releases says that is meant.
#
# A deployment that names an apt repository (apt_repository, with the public key apt_key_file)
# makes a package that installs that repository as an apt source, so the system's updates bring
# the community's next launcher; one that names only one of the two is refused.
#
# SLV_PACKAGE_BUILD_DIR=DIR builds in DIR instead of build/package;
# SLV_PACKAGE_MAINTAINER="Name <mail>" sets the package's Maintainer field.
set -euo pipefail

die() {
  echo "package.sh: $*" >&2
  exit 1
}
unsigned=0
version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --unsigned-releases) unsigned=1; shift ;;
    --version)
      [ $# -ge 2 ] || die "--version needs a value such as 0.1.1"
      version=$2
      shift 2
      ;;
    *) break ;;
  esac
done
case "${1:-}" in
  "" | -h | --help)
    sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
    [ -n "${1:-}" ] && exit 0 || exit 2
    ;;
esac
[ -z "$version" ] || [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "--version $version is not X.Y.Z"
[ $# -le 2 ] || die "too many arguments (try --help)"
[ -f "$1" ] || die "no deployment file at $1"
deployment=$(realpath "$1")
output=""
if [ $# -eq 2 ]; then
  mkdir -p "$2"
  output=$(realpath "$2")
fi

cd "$(dirname "$0")/.."
build=${SLV_PACKAGE_BUILD_DIR:-build/package}

scripts/install-deps.sh --all
key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("release_public_key", ""))' "$deployment")
[ -n "$key" ] || [ "$unsigned" = 1 ] ||
  die "$1 names no release_public_key, so its launcher would install whatever the update server hands out; add the community's minisign public key (README, \"Signed releases\") or pass --unsigned-releases"

# apt takes a repository only with the key that signs it, so the package names both or neither.
apt_keys=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(sum(bool(d.get(k)) for k in ("apt_repository", "apt_key_file")))' "$deployment")
[ "$apt_keys" != 1 ] ||
  die "$1 must name both apt_repository and apt_key_file (the public key that signs that repository), or neither"

maintainer=()
[ -z "${SLV_PACKAGE_MAINTAINER:-}" ] || maintainer=("-DSLV_PACKAGE_MAINTAINER=$SLV_PACKAGE_MAINTAINER")
# Without --version the build folder forgets a version an earlier run gave it.
version_arg=(-USLV_VERSION)
[ -z "$version" ] || version_arg=("-DSLV_VERSION=$version")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSLV_DEPLOYMENT="$deployment" -DSLV_PACKAGE=ON \
  -DSLV_BUILD_TESTS=OFF -DSLV_BUILD_BENCH=OFF -DSLV_BUILD_WINDOW=ON -DCMAKE_INSTALL_BINDIR=games \
  "${version_arg[@]}" "${maintainer[@]}" >/dev/null
# Debian keeps games and their launchers in /usr/games. Only what the package holds is built;
# the stack and the maintainers' tool are not.
cmake --build "$build" --target solvane-roleplay-launcher slv_package_changelog slv_package_manual

rm -f "$build"/solvane-roleplay-launcher_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/solvane-roleplay-launcher_*_amd64.deb)

lintian --fail-on error "$package"

if [ -n "$output" ]; then
  cp "$package" "$output/"
  package="$output/$(basename "$package")"
fi
echo "$package"
