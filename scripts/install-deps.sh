#!/usr/bin/env bash
# Installs the Debian 12 packages the launcher needs to build, run and test. Runs as root, or
# through sudo otherwise.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config clang-14 libclang-rt-14-dev clang-tidy clang-format
  # libraries of the launcher
  libexpected-dev nlohmann-json3-dev libicu-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libbz2-dev libzstd-dev libgtk-3-dev libwebkit2gtk-4.1-dev libepoxy-dev
  # tests, the local development stack and the benchmarks
  libgtest-dev libgmock-dev libcpp-httplib-dev openssl curl zstd libarchive-tools time
  xvfb xauth x11-utils xdotool imagemagick chromium nodejs ffmpeg python3
  # a small window manager, for the idle benchmark's minimised window
  metacity
  # a real update server for the network tests: nginx with HTTP/2
  nginx-light
  # WebKitGTK decodes the page's H.264 video through GStreamer's libav plugin
  gstreamer1.0-libav
  # the SA-MP client runs through Wine on Linux; only Wine's 64-bit part, since these machines
  # cannot run 32-bit programs and Debian's wine then fails for 64-bit ones too
  wine wine64
  # small Windows programs of our own that stand in for the SA-MP client in tests, and the
  # Windows build: mingw-w64 C++, zlib for mingw, GoogleTest's sources; bzip2 and zstd are built
  # from Debian's source packages (scripts/build-mingw-deps.sh, which needs dpkg-dev)
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  # the Windows program's icon (icotool, and wrestool to read resources back) and its installer
  # (NSIS); the WebView2 SDK comes through dotnet (scripts/restore-webview2.sh)
  icoutils nsis
  # the Debian package: CPack finds the libraries' packages with dpkg-shlibdeps (which needs
  # file), lintian checks the result, and its test trusts the local stack's CA the system's way
  dpkg-dev file lintian ca-certificates
)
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
