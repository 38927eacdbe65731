#!/usr/bin/env bash
# Installs the Debian 12 packages the launcher needs to build, run and test. Runs as root, or
# through sudo otherwise.
#
#   scripts/install-deps.sh         what one development build and its tests need (the test command)
#   scripts/install-deps.sh --all   also what the full matrix needs: clang for the fuzzers, the
#                                   Windows build, the Debian package and the benchmarks
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config
  # libraries of the launcher
  libexpected-dev nlohmann-json3-dev libicu-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libbz2-dev libzstd-dev libgtk-3-dev libwebkit2gtk-4.1-dev libepoxy-dev
  # tests and the local development stack (ffmpeg encodes its video)
  libgtest-dev libgmock-dev libcpp-httplib-dev openssl curl
  xvfb xauth x11-utils xdotool xclip imagemagick chromium nodejs ffmpeg python3
  # the window and end-to-end tests' virtual screen has a window manager, as a player's desktop does
  metacity
  # release signatures: libsodium, the minisign tool the signing tests talk to, and tesseract to
  # read the player's message off the real window
  libsodium-dev minisign tesseract-ocr tesseract-ocr-eng
  # a real update server for the network tests: nginx with HTTP/2
  nginx-light
  # the maintainers' tool makes the apt repository with apt-ftparchive and signs it with gpg,
  # whose agent holds the key; its test checks the result with gpgv
  apt-utils gpg gpg-agent gpgv
  # WebKitGTK decodes the page's H.264 video through GStreamer's libav plugin
  gstreamer1.0-libav
  # the SA-MP client runs through Wine on Linux; only Wine's 64-bit part, since these machines
  # cannot run 32-bit programs and Debian's wine then fails for 64-bit ones too
  wine wine64
  # the small Windows programs of our own that stand in for the SA-MP client and the game
  gcc-mingw-w64-x86-64-posix
)
if [ "${1:-}" = --all ]; then
  packages+=(
    # the fuzzers (libFuzzer) and the developers' tools, from clang 14
    clang-14 libclang-rt-14-dev clang-tidy clang-format
    # the Windows build: mingw-w64 C++, zlib for mingw, GoogleTest's sources; bzip2 and zstd are
    # built from Debian's source packages (scripts/build-mingw-deps.sh, which needs dpkg-dev)
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest dpkg-dev
    # the Windows program's icon (icotool, and wrestool to read resources back) and its installer
    # (NSIS); the WebView2 SDK comes through dotnet (scripts/restore-webview2.sh)
    icoutils nsis
    # Authenticode signatures on the program, its uninstaller and the installer; its test signs
    # with a key on a PKCS#11 token too (SoftHSM, OpenSSL's PKCS#11 engine, pkcs11-tool)
    osslsigncode softhsm2 libengine-pkcs11-openssl opensc
    # the Debian package: CPack finds the libraries' packages with dpkg-shlibdeps (which needs
    # file), lintian checks the result, and its test trusts the local stack's CA the system's way
    file lintian ca-certificates
    # the benchmarks' reference tools
    zstd libarchive-tools time
  )
elif [ -n "${1:-}" ]; then
  echo "install-deps.sh: unknown option '$1' (--all or nothing)" >&2
  exit 2
fi
# Debian's npm conflicts with Node.js packages that bring their own npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
