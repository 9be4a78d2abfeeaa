#!/usr/bin/env bash
# Makes every release artifact of the version in CMakeLists.txt, from this one Linux machine, into
# one folder with a SHA256SUMS file, as CI does on every run:
#
#   scripts/release.sh [DIST]            DIST: dist/ unless named; what this script made there
#                                        before is replaced
#
#   tolvex-V-linux-x64.tar.gz     Zig's clang against glibc 2.28, libc++ linked in, unity build
#   tolvex-V-linux-arm64.tar.gz   the same for 64-bit Arm
#   tolvex-V-darwin-arm64.tar.gz  scripts/build-macos.sh's binaries (arm64 signed ad hoc)
#   tolvex-V-darwin-x64.tar.gz
#   tolvex-V-win32-x64.zip        scripts/build-windows.sh's zip
#   tolvex-V-source.tar.gz        `git archive` of HEAD (what is not committed is not in it)
#   the npm tarballs              scripts/npm-pack.sh
#   tolvex-V.mcpb                 the MCP bundle, scripts/bundle.sh
#   server.json, tolvex.rb, winget/, scoop/   the MCP registry entry and the package managers'
#                                 manifests, scripts/release-manifests.sh
#
# Each tarball holds one folder of its own name: the binary, the manual page, the shell
# completions and README.md. DIST/bin/<platform>/ holds the binaries unpacked (tolvex.exe and
# libcurl-4.dll for win32-x64), which the npm packages are made from.
#
# The macOS and Windows builds are incremental: after them (as in CI) they are only checked, not
# built again. Every check is fatal: a Linux binary that asks for a glibc symbol newer than 2.28,
# needs a library beyond libc, libm, libdl, libpthread and the loader, or is not for its
# architecture; a Mach-O without a code signature (arm64) or a minimum macOS version; a version
# that is not the one in CMakeLists.txt. The Linux builds are in build-portable/<platform>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dist=${1:-dist}
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || {
  echo "release: no version in CMakeLists.txt" >&2
  exit 1
}

scripts/setup.sh release mcpb >&2
rm -rf "${dist:?}/bin" "$dist/SHA256SUMS" "$dist"/tolvex-*
mkdir -p "$dist/bin"

fail() {
  echo "release: $*" >&2
  exit 1
}

# The newest glibc symbol version a binary asks for, and the libraries it needs; readelf reads
# every architecture's ELF files.
newest_glibc() {
  readelf -W --version-info "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV |
    tail -n 1
}
needed_libraries() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | xargs
}

# macOS first: its native build of the build tools serves the Linux builds too.
scripts/build-macos.sh >&2
host=$root/build-macos/host
zig=$(scripts/zig.sh)

build_linux() {
  local arch=$1 platform=$2 elf=$3
  local dir=$root/build-portable/$platform
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$dir" ${generator[@]+"${generator[@]}"} \
    -DCMAKE_TOOLCHAIN_FILE=cmake/zig-linux.cmake -DTOLVEX_LINUX_ARCH="$arch" \
    -DTOLVEX_ZIG_WRAPPERS="$zig/bin" -DTOLVEX_CROSS_INCLUDE="$zig/include" \
    -DTOLVEX_HOST_BUILD="$host" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s -DTOLVEX_WERROR=ON -DTOLVEX_BUILD_TESTS=OFF \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
  cmake --build "$dir" --target tolvex >&2
  local binary=$dir/tolvex description glibc needed library
  description=$(file -b "$binary")
  [[ "$description" == "ELF 64-bit LSB executable, $elf,"* ]] ||
    [[ "$description" == "ELF 64-bit LSB pie executable, $elf,"* ]] ||
    fail "$binary is not an $elf executable: $description"
  glibc=$(newest_glibc "$binary")
  [ "$(printf '%s\n2.28\n' "$glibc" | sort -V | tail -n 1)" = 2.28 ] ||
    fail "$binary asks for glibc $glibc (at most 2.28)"
  needed=$(needed_libraries "$binary")
  for library in $needed; do
    case "$library" in
      libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | ld-linux-*.so.*) ;;
      *) fail "$binary needs $library (only libc, libm, libdl, libpthread and the loader)" ;;
    esac
  done
  echo "release: $platform: glibc $glibc at most, needs $needed" >&2
  mkdir -p "$dist/bin/$platform"
  cp "$binary" "$dist/bin/$platform/tolvex"
}
build_linux x86_64 linux-x64 x86-64
build_linux aarch64 linux-arm64 'ARM aarch64'
shown=$("$dist/bin/linux-x64/tolvex" --version)
[[ "$shown" == *" $version" ]] || fail "linux-x64 says '$shown', not version $version"

for arch in aarch64 x86_64; do
  platform=darwin-x64
  [ "$arch" = aarch64 ] && platform=darwin-arm64
  binary=build-macos/$arch/tolvex
  headers=$(llvm-objdump --macho --private-headers "$binary")
  minimum=$(printf '%s\n' "$headers" | awk '$1 == "minos" { print $2; exit }')
  [ -n "$minimum" ] || fail "$binary states no minimum macOS version"
  # Apple Silicon runs no unsigned code; the linker signs ad hoc.
  signed=no
  if printf '%s\n' "$headers" | grep -q 'cmd LC_CODE_SIGNATURE'; then signed=yes; fi
  [ "$arch" = x86_64 ] || [ "$signed" = yes ] || fail "$binary carries no code signature"
  echo "release: $platform: macOS $minimum or later, code signature: $signed" >&2
  mkdir -p "$dist/bin/$platform"
  cp "$binary" "$dist/bin/$platform/tolvex"
done

scripts/build-windows.sh >&2
mkdir -p "$dist/bin/win32-x64"
cp build-windows/package/tolvex.exe build-windows/package/libcurl-4.dll "$dist/bin/win32-x64/"
cp "build-windows/tolvex-$version-windows-x86_64.zip" "$dist/tolvex-$version-win32-x64.zip"

# Tarballs as alike as their contents: names sorted, owner root, times those of the last commit.
stamp=$(git log -1 --format=%ct)
for platform in linux-x64 linux-arm64 darwin-arm64 darwin-x64; do
  name=tolvex-$version-$platform
  stage=$root/build-portable/stage/$name
  rm -rf "$stage"
  mkdir -p "$stage/completions"
  cp "$dist/bin/$platform/tolvex" docs/tolvex.1 README.md "$stage/"
  cp completions/tolvex.bash completions/_tolvex completions/tolvex.fish "$stage/completions/"
  tar -C "$stage/.." --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
    -cf - "$name" | gzip -n -9 >"$dist/$name.tar.gz"
done
git archive --format=tar.gz --prefix="tolvex-$version/" -o "$dist/tolvex-$version-source.tar.gz" HEAD

scripts/npm-pack.sh "$dist" >&2
scripts/bundle.sh "$dist"
scripts/release-manifests.sh "$dist"

(cd "$dist" && find . -maxdepth 1 -type f -name 'tolvex*' -printf '%f\n' | sort |
  xargs sha256sum >SHA256SUMS)
(cd "$dist" && find . -maxdepth 1 -type f -name 'tolvex*' -printf '%f %s\n' | sort |
  awk '{ printf "release: %s: %.2f MB\n", $1, $2 / 1e6 }')
echo "release: ${dist#"$root/"}"
