#!/usr/bin/env bash
# Cross-compiles tolvex for macOS from Linux, as CI does on every run, so that a change that would
# not build on a Mac fails here first:
#
#   scripts/build-macos.sh                  both architectures
#   scripts/build-macos.sh aarch64          one (aarch64 or x86_64)
#
# The compiler is Zig's clang, which carries the macOS headers, the stubs of its system library
# and libc++ 16 (older than Apple's current one: what builds with it builds on older Macs too).
# Zig and the include path come from scripts/zig.sh: the include path holds only what a Mac would
# supply (build-macos/include), never all of /usr/include.
# Warnings are errors. The build tools (the root-certificate indexer, the test-root maker) run
# here, so they come from a native build in build-macos/host.
#
# Output: build-macos/<arch>/tolvex, Mach-O and linked; for the first architecture named also
# tolvex-testroot, and the test support, the stand-in and the test programs as object files only,
# since no GoogleTest or OpenSSL libraries exist for macOS here. Exits non-zero on any compile or link error or warning, or
# when a binary is not Mach-O for its architecture.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$PWD/build-macos
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(aarch64 x86_64)
for arch in "${archs[@]}"; do
  case "$arch" in
    aarch64 | x86_64) ;;
    *)
      echo "build-macos: unknown architecture '$arch' (aarch64 or x86_64)" >&2
      exit 2
      ;;
  esac
done

scripts/setup.sh macos >&2
scripts/zig.sh >/dev/null
wrappers=$out/bin
include=$out/include

# Build tools, native; the same settings as scripts/build.sh, so its compiler cache serves them.
host=$out/host
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
new=()
[ -f "$host/CMakeCache.txt" ] || new=(${generator[@]+"${generator[@]}"})
cmake -S . -B "$host" ${new[@]+"${new[@]}"} \
  -DTOLVEX_WERROR=ON -DTOLVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$host" --target tolvex-embed-roots tolvex-make-test-root >&2

for arch in "${archs[@]}"; do
  dir=$out/$arch
  new=()
  [ -f "$dir/CMakeCache.txt" ] || new=(${generator[@]+"${generator[@]}"})
  cmake -S . -B "$dir" ${new[@]+"${new[@]}"} \
    -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DTOLVEX_MACOS_ARCH="$arch" \
    -DTOLVEX_ZIG_WRAPPERS="$wrappers" -DTOLVEX_CROSS_INCLUDE="$include" \
    -DTOLVEX_HOST_BUILD="$host" -DCMAKE_BUILD_TYPE=Release -DTOLVEX_WERROR=ON \
    -DTOLVEX_BUILD_TESTS=ON >/dev/null
  # The tests hold nothing that differs between the two architectures: they are compiled for the
  # first one named, the product for each.
  targets=(--target tolvex)
  [ "$arch" = "${archs[0]}" ] && targets=()
  cmake --build "$dir" ${targets[@]+"${targets[@]}"} >&2
  expected=$arch
  [ "$arch" = aarch64 ] && expected=arm64
  binaries=("$dir/tolvex")
  [ ${#targets[@]} -eq 0 ] && binaries+=("$dir/tests/tolvex-testroot")
  for binary in "${binaries[@]}"; do
    description=$(file -b "$binary")
    if [[ "$description" != "Mach-O 64-bit $expected "* ]]; then
      echo "build-macos: $binary is not Mach-O for $expected: $description" >&2
      exit 1
    fi
    echo "build-macos: ${binary#"$PWD/"}: $description"
  done
  # The keychain precaution, compiled into Apple builds only (the README's macOS section).
  if ! grep -q OPENSSL_X509_TEA_DISABLE "$dir/tolvex"; then
    echo "build-macos: $dir/tolvex does not set OPENSSL_X509_TEA_DISABLE" >&2
    exit 1
  fi
done
