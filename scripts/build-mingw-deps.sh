#!/usr/bin/env bash
# Builds the static libbz2, libzstd and libsodium that the Windows build links, with the mingw-w64
# cross compiler, from Debian's own source packages (Debian ships zlib for mingw, but none of these).
# Installs them into PREFIX (default build/mingw-deps); does nothing when they are already there.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=$(realpath -m "${1:-build/mingw-deps}")
stamp="$prefix/.built-from-debian-sources"
[ -f "$stamp" ] && [ -f "$prefix/lib/libsodium.a" ] && exit 0

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# apt-get source needs a deb-src entry; it mirrors the system's main binary entry. The
# security archive is left out: its pool keeps no sources for every update.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  awk -v RS= -v ORS='\n\n' '/^Types: deb\n/ && !/security/' /etc/apt/sources.list.d/debian.sources |
    sed 's/^Types: deb$/Types: deb-src/' | "${sudo[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  "${sudo[@]}" apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq --download-only bzip2 libzstd libsodium >/dev/null &&
  for dsc in *.dsc; do dpkg-source -q -x "$dsc" >/dev/null; done)
bzip2_dir=$(find "$work" -maxdepth 1 -type d -name 'bzip2-*' | head -n1)
zstd_dir=$(find "$work" -maxdepth 1 -type d -name 'libzstd-*' | head -n1)
sodium_dir=$(find "$work" -maxdepth 1 -type d -name 'libsodium-*' | head -n1)

mkdir -p "$prefix/include" "$prefix/lib"
jobs=$(nproc)

# Compiles the given sources into one static library.
build_static() {
  local out=$1 flags=$2
  shift 2
  local objects="$work/objects-$(basename "$out")"
  mkdir -p "$objects"
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c \
    'f={}; '"$cc"' '"$flags"' -c "$f" -o "'"$objects"'/$(echo "$f" | tr / _).o"'
  "$ar" rcs "$out" "$objects"/*.o
}

(cd "$bzip2_dir" && build_static "$prefix/lib/libbz2.a" "-O2 -D_FILE_OFFSET_BITS=64" \
  blocksort.c huffman.c crctable.c randtable.c compress.c decompress.c bzlib.c)
cp "$bzip2_dir/bzlib.h" "$prefix/include/"

# The x86-64 assembly decoder is written for ELF; the C one is used instead.
(cd "$zstd_dir/lib" && build_static "$prefix/lib/libzstd.a" "-O2 -DZSTD_DISABLE_ASM -DZSTD_MULTITHREAD=0" \
  common/*.c compress/*.c decompress/*.c)
cp "$zstd_dir/lib/zstd.h" "$zstd_dir/lib/zstd_errors.h" "$zstd_dir/lib/zdict.h" "$prefix/include/"

# libsodium: every source, as its own Visual Studio project builds it; the processor-specific
# variants compile to nothing without their HAVE_* macros, leaving the portable code. version.h
# is what its configure script would write.
(cd "$sodium_dir/src/libsodium" &&
  sed -e "s/@VERSION@/${sodium_dir##*libsodium-}/" -e 's/@SODIUM_LIBRARY_VERSION_MAJOR@/10/' -e 's/@SODIUM_LIBRARY_VERSION_MINOR@/3/' \
    -e 's/@SODIUM_LIBRARY_MINIMAL_DEF@//' include/sodium/version.h.in >include/sodium/version.h &&
  build_static "$prefix/lib/libsodium.a" \
    "-O2 -DCONFIGURED=1 -DSODIUM_STATIC -DNATIVE_LITTLE_ENDIAN -DHAVE_TI_MODE -DTLS=_Thread_local -Iinclude/sodium -Iinclude" \
    $(find . -name '*.c' | sed 's|^\./||' | sort))
cp -r "$sodium_dir/src/libsodium/include/sodium.h" "$sodium_dir/src/libsodium/include/sodium" "$prefix/include/"

# The header-only libraries come from the same Debian packages as the Linux build's.
cp -r /usr/include/nlohmann /usr/include/tl "$prefix/include/"

echo "bzip2 from $(basename "$bzip2_dir"), zstd from $(basename "$zstd_dir"), sodium from $(basename "$sodium_dir")" >"$stamp"
