#!/usr/bin/env bash
# Builds the Windows installer a player runs: a release launcher built with a community's
# deployment file, cross-compiled with mingw-w64, signed with the community's Authenticode
# certificate and packed with NSIS.
#
#   scripts/package-windows.sh [OPTION...] DEPLOYMENT.json [OUTPUT_DIR]
#
# Signing (the program, its uninstaller and the installer, SHA-256), from a PKCS#12 file:
#   --sign-pkcs12 FILE.p12 --sign-password-file FILE
# or from a hardware token or cloud HSM through PKCS#11 (the PIN, if any, from a file too):
#   --sign-pkcs11-module MODULE.so [--sign-pkcs11-engine ENGINE.so] --sign-key PKCS11_URI
#   (--sign-pkcs11-cert PKCS11_URI | --sign-cert CERT.pem) [--sign-password-file FILE]
#   --sign-timestamp URL   an RFC 3161 timestamp server (optional)
#   --unsigned-program     build an installer without Authenticode signatures, on purpose
#   --version X.Y.Z        build the launcher as that version (default: the source's)
#
# The installer lands in OUTPUT_DIR (default: the build folder) as
# SolvaneRoleplayLauncher-VERSION-setup.exe, and its path is printed last. The local stack's
# deployment file, or one that names an extra certificate (extra_ca_file,
# page_tls_certificate_file), is refused: the program trusts what the player's system trusts.
#
# A deployment without release_public_key is refused too, since its launcher would install
# whatever the update server hands out, unless --unsigned-releases says that is meant.
#
# SLV_PACKAGE_BUILD_DIR=DIR builds in DIR instead of build/package-windows. With
# SLV_PACKAGE_REUSE_BUILD=1, DIR is a Windows build tree that is already built (the tests' own)
# and its program is packed as it is, without configuring or building anything.
set -euo pipefail

die() {
  echo "package-windows.sh: $*" >&2
  exit 1
}
usage() {
  sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'
}
unsigned_releases=0
unsigned_program=0
pkcs12="" password_file="" pkcs11_module="" pkcs11_engine="" sign_key="" pkcs11_cert="" cert_file=""
timestamp="" version=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --unsigned-releases) unsigned_releases=1; shift ;;
    --unsigned-program) unsigned_program=1; shift ;;
    --sign-pkcs12 | --sign-password-file | --sign-pkcs11-module | --sign-pkcs11-engine | --sign-key | \
      --sign-pkcs11-cert | --sign-cert | --sign-timestamp | --version)
      [ $# -ge 2 ] || die "$1 needs a value (try --help)"
      case "$1" in
        --sign-pkcs12) pkcs12=$2 ;;
        --sign-password-file) password_file=$2 ;;
        --sign-pkcs11-module) pkcs11_module=$2 ;;
        --sign-pkcs11-engine) pkcs11_engine=$2 ;;
        --sign-key) sign_key=$2 ;;
        --sign-pkcs11-cert) pkcs11_cert=$2 ;;
        --sign-cert) cert_file=$2 ;;
        --sign-timestamp) timestamp=$2 ;;
        --version) version=$2 ;;
      esac
      shift 2
      ;;
    --) shift; break ;;
    -*) die "unknown option $1 (try --help)" ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  usage
  exit 2
fi
[ -z "$version" ] || [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "--version $version is not X.Y.Z"
[ $# -le 2 ] || die "too many arguments (try --help)"
[ -f "$1" ] || die "no deployment file at $1"
deployment=$(realpath "$1")
output=""
if [ $# -eq 2 ]; then
  mkdir -p "$2"
  output=$(realpath "$2")
fi

# Which certificate signs: a PKCS#12 file, a token, or none when that is asked for.
if [ -n "$pkcs12" ] && [ -n "$pkcs11_module$sign_key$pkcs11_cert$cert_file" ]; then
  die "--sign-pkcs12 and the PKCS#11 options cannot be used together"
fi
if [ -n "$pkcs12" ]; then
  [ -f "$pkcs12" ] || die "no PKCS#12 file at $pkcs12"
  [ -n "$password_file" ] || die "--sign-pkcs12 needs --sign-password-file with the file's password"
  signing=pkcs12
elif [ -n "$pkcs11_module$sign_key$pkcs11_cert$cert_file" ]; then
  [ -n "$pkcs11_module" ] && [ -n "$sign_key" ] && [ -n "$pkcs11_cert$cert_file" ] ||
    die "a token needs --sign-pkcs11-module, --sign-key and --sign-pkcs11-cert or --sign-cert"
  [ -z "$pkcs11_cert" ] || [ -z "$cert_file" ] || die "give the certificate once: --sign-pkcs11-cert or --sign-cert"
  [ -f "$pkcs11_module" ] || die "no PKCS#11 module at $pkcs11_module"
  [ -z "$pkcs11_engine" ] || [ -f "$pkcs11_engine" ] || die "no PKCS#11 engine at $pkcs11_engine"
  [ -z "$cert_file" ] || [ -f "$cert_file" ] || die "no certificate file at $cert_file"
  signing=pkcs11
elif [ "$unsigned_program" = 1 ]; then
  signing=none
else
  die "no code-signing certificate given, so Windows would warn every player about an unknown publisher; pass --sign-pkcs12 FILE.p12 --sign-password-file FILE (README, \"Signing the Windows program\") or --unsigned-program"
fi
[ "$signing" = none ] || [ "$unsigned_program" = 0 ] || die "--unsigned-program and a signing certificate cannot be used together"
if [ -n "$password_file" ]; then
  [ -f "$password_file" ] && [ -r "$password_file" ] || die "cannot read the password file $password_file"
fi
# Messages name the files as given; the commands get them whole, since the script moves to the tree.
password_path=${password_file:+$(realpath "$password_file")}
pkcs12_path=${pkcs12:+$(realpath "$pkcs12")}
cert_path=${cert_file:+$(realpath "$cert_file")}
pkcs11_module=${pkcs11_module:+$(realpath "$pkcs11_module")}
pkcs11_engine=${pkcs11_engine:+$(realpath "$pkcs11_engine")}

cd "$(dirname "$0")/.."
for stack_file in deploy/devstack.json deploy/devstack-windows.json; do
  [ "$deployment" != "$(realpath "$stack_file")" ] ||
    die "$stack_file is the local stack's; a player's installer needs the community's own file"
done
build=$(realpath -m "${SLV_PACKAGE_BUILD_DIR:-build/package-windows}")
reuse=${SLV_PACKAGE_REUSE_BUILD:-0}

[ "$reuse" = 1 ] || scripts/install-deps.sh --all
key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("release_public_key", ""))' "$deployment")
[ -n "$key" ] || [ "$unsigned_releases" = 1 ] ||
  die "$1 names no release_public_key, so its launcher would install whatever the update server hands out; add the community's minisign public key (README, \"Signed releases\") or pass --unsigned-releases"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The certificate is checked before anything is built, so a wrong one costs seconds, not a build.
# Windows shows a signature only from a certificate for code signing that is valid at signing
# time (or, with a timestamp, was valid then).
check_certificate() { # PEM_FILE WHAT
  local cert=$1 what=$2 ext not_before not_after now
  ext=$(openssl x509 -in "$cert" -noout -ext extendedKeyUsage 2>/dev/null) ||
    die "$what cannot be read as a certificate."
  grep -q 'Code Signing' <<<"$ext" ||
    die "$what is not for code signing (it has no extendedKeyUsage codeSigning); get a code-signing certificate."
  not_before=$(date -d "$(openssl x509 -in "$cert" -noout -startdate | cut -d= -f2)" +%s)
  not_after=$(date -d "$(openssl x509 -in "$cert" -noout -enddate | cut -d= -f2)" +%s)
  now=$(date +%s)
  [ "$now" -ge "$not_before" ] ||
    die "$what is not valid yet (from $(date -u -d "@$not_before" '+%F %T UTC')), so Windows would not trust its signatures."
  [ "$now" -lt "$not_after" ] ||
    die "$what expired on $(date -u -d "@$not_after" '+%F %T UTC'), so Windows would not trust its signatures; renew it."
}
command -v osslsigncode >/dev/null || [ "$signing" = none ] ||
  die "osslsigncode is missing (scripts/install-deps.sh --all installs it)"
sign_args=()
case "$signing" in
  pkcs12)
    # The password reaches openssl and osslsigncode as a file name only, never on a command line.
    openssl pkcs12 -in "$pkcs12_path" -passin "file:$password_path" -nokeys -clcerts -out "$work/cert.pem" 2>/dev/null ||
      openssl pkcs12 -legacy -in "$pkcs12_path" -passin "file:$password_path" -nokeys -clcerts -out "$work/cert.pem" 2>/dev/null ||
      die "the password in $password_file does not open $pkcs12 (a wrong password, or not a PKCS#12 file)."
    check_certificate "$work/cert.pem" "the certificate in $pkcs12"
    sign_args=(-pkcs12 "$pkcs12_path" -readpass "$password_path")
    ;;
  pkcs11)
    sign_args=(-pkcs11module "$pkcs11_module" -key "$sign_key")
    [ -z "$pkcs11_engine" ] || sign_args+=(-pkcs11engine "$pkcs11_engine")
    [ -z "$password_path" ] || sign_args+=(-readpass "$password_path")
    if [ -n "$cert_file" ]; then
      check_certificate "$cert_path" "the certificate in $cert_file"
      sign_args+=(-certs "$cert_path")
    else
      # A certificate that stays on the token is checked from the program's signature, below.
      sign_args+=(-pkcs11cert "$pkcs11_cert")
    fi
    ;;
esac
[ -z "$timestamp" ] || sign_args+=(-ts "$timestamp")

if [ "$reuse" = 1 ]; then
  [ -f "$build/CMakeCache.txt" ] || die "$build is not a build tree (SLV_PACKAGE_REUSE_BUILD=1 packs one already built)"
  [ -z "$version" ] || die "--version builds the program, which SLV_PACKAGE_REUSE_BUILD=1 takes as it is"
else
  scripts/build-mingw-deps.sh
  scripts/restore-webview2.sh
  # The release configuration refuses a deployment that adds trust of its own (cmake/deployment_rules.cmake).
  # Without --version the build folder forgets a version an earlier run gave it.
  version_arg=(-USLV_VERSION)
  [ -z "$version" ] || version_arg=("-DSLV_VERSION=$version")
  cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DSLV_DEPLOYMENT="$deployment" -DSLV_BUILD_TESTS=OFF -DSLV_BUILD_BENCH=OFF -DSLV_BUILD_WINDOW=ON \
    "${version_arg[@]}" >/dev/null
  cmake --build "$build" --target solvane-roleplay-launcher
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
program=$build/src/app/SolvaneRoleplayLauncher.exe
[ -f "$program" ] || die "no program at $program"
icon=$build/src/app/launcher.ico
license=$(cache SLV_WEBVIEW2_LICENSE)
[ -f "$icon" ] && [ -f "$license" ] || die "$build lacks the program's icon or the WebView2 licence"
# A debug build (the tests') is packed with the quick packer, as its own installer target does.
compressor=lzma
[ "$(cache CMAKE_BUILD_TYPE)" != Debug ] || compressor=zlib

# The files of the package, signed here; the build's own program stays as it was built.
stage=$work/program
mkdir "$stage"
cp "$program" "$(dirname "$program")/WebView2Loader.dll" "$stage/"
nsis_sign=()
if [ "$signing" != none ]; then
  # NSIS runs this on the uninstaller it writes and on the finished installer. osslsigncode does
  # not sign in place, so it signs to a new file that then replaces the old one.
  {
    echo '#!/bin/sh'
    echo 'set -e'
    printf 'osslsigncode sign'
    printf ' %q' "${sign_args[@]}" -h sha256 -n "Solvane Roleplay Launcher"
    printf ' -in "$1" -out "$1.signed" >/dev/null\n'
    echo 'mv -f "$1.signed" "$1"'
  } >"$work/sign.sh"
  chmod 700 "$work/sign.sh"
  "$work/sign.sh" "$stage/SolvaneRoleplayLauncher.exe" || die "signing the program failed"
  if [ -n "$pkcs11_cert" ]; then
    osslsigncode extract-signature -pem -in "$stage/SolvaneRoleplayLauncher.exe" -out "$work/signature.pem" >/dev/null
    openssl pkcs7 -in "$work/signature.pem" -print_certs -out "$work/certs.pem"
    # The signature carries the chain too; the signer is the one osslsigncode names first.
    # (verify fails here when the CA is not among the system's roots; its listing is still whole)
    signer=$({ osslsigncode verify -in "$stage/SolvaneRoleplayLauncher.exe" 2>&1 || true; } | sed -n 's/^[[:space:]]*Subject: //p' | sed -n 1p)
    awk -v dir="$work" '/BEGIN CERT/ { n++ } n { print > (dir "/chain-" n ".pem") }' "$work/certs.pem"
    for c in "$work"/chain-*.pem; do
      [ "$(openssl x509 -in "$c" -noout -subject -nameopt compat | sed 's/^subject=//')" != "$signer" ] || cp "$c" "$work/cert.pem"
    done
    [ -f "$work/cert.pem" ] || die "the program's signature does not carry the token's certificate"
    check_certificate "$work/cert.pem" "the certificate on the token"
  fi
  nsis_sign=("-DSIGN_COMMAND=$work/sign.sh")
fi

# WebView2Loader.dll is Microsoft's and keeps Microsoft's signature. Without Microsoft's root
# here, the chain cannot be checked; what can be is that the signature is there, names
# Microsoft and still matches the file (the digest it signed is the file's digest).
loader_check=$(osslsigncode verify -in "$stage/WebView2Loader.dll" 2>&1 || true)
grep -q 'Subject: .*/O=Microsoft Corporation/CN=Microsoft Corporation' <<<"$loader_check" ||
  die "WebView2Loader.dll carries no signature of Microsoft's"
current=$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$loader_check" | head -n1)
calculated=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$loader_check" | head -n1)
[ -n "$current" ] && [ "$current" = "$calculated" ] ||
  die "WebView2Loader.dll no longer matches Microsoft's signature"

installer=$build/SolvaneRoleplayLauncher-$version-setup.exe
[ -z "$output" ] || installer=$output/$(basename "$installer")
makensis -V2 "-DVERSION=$version" "-DCOMPRESSOR=$compressor" "-DPROGRAM_DIR=$stage" "-DICON=$icon" \
  "-DWEBVIEW2_LICENSE=$license" "-DNOTICES=$PWD/data/windows/NOTICES.txt" "-DOUT_FILE=$work/$(basename "$installer")" \
  "${nsis_sign[@]}" data/windows/installer.nsi >&2
mv -f "$work/$(basename "$installer")" "$installer"
echo "$installer"
