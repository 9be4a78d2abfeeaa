#!/usr/bin/env bash
# libcurl builds that users have but Debian does not ship, made from Debian's own curl source, for
# the tests (and for the Windows package). Everything lives outside the clone, in one cache keyed
# by the version of Debian's curl, so a Debian update of curl rebuilds it and a second clone
# reuses it.
#
#   scripts/curl-variants.sh fetch         adds Debian's source line if missing and fetches the
#                                          source (changes the apt configuration: only setup.sh
#                                          calls it, in CI or when asked by name)
#   scripts/curl-variants.sh build NAME…   builds each named variant from the fetched source
#   scripts/curl-variants.sh prefix NAME   prints the variant's install folder; exit 1 when it is
#                                          not built
#   scripts/curl-variants.sh source        prints the unpacked source folder; exit 1 without one
#
# Variants: ca-fallback (OpenSSL, the CA fallback of Homebrew's formula, no bundle or path),
# multi-backend (OpenSSL and GnuTLS in one library), windows (libcurl-4.dll for the Windows package:
# Schannel, cross-built with mingw-w64, its C runtime helpers linked in so that it needs only
# system DLLs).
# TOLVEX_CURL_CACHE overrides the cache folder.
set -euo pipefail

version=$(dpkg-query -W -f='${source:Version}' "libcurl4:$(dpkg --print-architecture)" 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "curl-variants: Debian's libcurl4 is not installed, so there is no source version to build" >&2
  exit 1
fi
cache=${TOLVEX_CURL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvex/curl}/$version
upstream=${version#*:}
upstream=${upstream%-*}
src=$cache/src/curl-$upstream

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

fetch() {
  [ -f "$src/configure" ] && return 0
  if [ -z "$(apt-get source --print-uris -qq curl="$version" 2>/dev/null)" ]; then
    # The deb822 sources Debian 12 installs, with deb-src besides deb.
    local list=/etc/apt/sources.list.d/tolvex-deb-src.sources
    if [ ! -f "$list" ]; then
      sed -n '/^Types:/s/^Types:.*/Types: deb-src/p;/^Types:/!p' /etc/apt/sources.list.d/debian.sources |
        as_root tee "$list" >/dev/null
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  fi
  mkdir -p "$cache/src"
  # The archive keeps only the newest source; a machine whose libcurl4 lags behind it builds from
  # that one.
  (cd "$cache/src" && { apt-get source -qq curl="$version" >/dev/null 2>&1 ||
    apt-get source -qq curl >/dev/null; })
  [ -f "$src/configure" ] || {
    echo "curl-variants: no configure script in $src" >&2
    exit 1
  }
}

configure_flags() {
  # Only what the tests need: no compression, IDN, HTTP/2, LDAP or SSH.
  local common=(--disable-static --enable-shared --disable-ldap --disable-ldaps --disable-manual
    --without-libpsl --without-brotli --without-zstd --without-zlib --without-libidn2
    --without-librtmp --without-libssh2 --without-libssh --without-nghttp2 --without-nghttp3
    --without-ngtcp2 --disable-docs)
  case "$1" in
    ca-fallback)
      echo "${common[@]}" --with-openssl --with-ca-fallback --without-ca-bundle --without-ca-path
      ;;
    multi-backend) echo "${common[@]}" --with-openssl --with-gnutls ;;
    windows)
      echo "${common[@]}" --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
        --with-schannel --without-openssl --without-ca-bundle --without-ca-path \
        LDFLAGS=-static-libgcc ac_cv_header_pthread_h=no
      ;;
    *)
      echo "curl-variants: unknown variant '$1' (ca-fallback, multi-backend, windows)" >&2
      return 1
      ;;
  esac
}

build() {
  local name=$1 prefix=$cache/$1
  [ -f "$prefix/.built" ] && return 0
  [ -f "$src/configure" ] || {
    echo "curl-variants: no fetched source; run scripts/setup.sh curl-variants" >&2
    exit 1
  }
  local flags work=$cache/work-$name
  flags=$(configure_flags "$name")
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  echo "curl-variants: building $name from curl $version" >&2
  # shellcheck disable=SC2086  # the flags are words
  (cd "$work" && "$src/configure" --prefix="$prefix" $flags >configure.log 2>&1 &&
    make -C lib -j"$(nproc)" >make.log 2>&1 && make -C lib install >install.log 2>&1 &&
    make -C include install >>install.log 2>&1) || {
    echo "curl-variants: building $name failed; see $work/*.log" >&2
    exit 1
  }
  touch "$prefix/.built"
  rm -rf "$work"
}

case "${1:-}" in
  fetch) fetch ;;
  build)
    shift
    for name in "$@"; do build "$name"; done
    ;;
  prefix)
    [ -f "$cache/${2:?variant}/.built" ] || exit 1
    echo "$cache/$2"
    ;;
  source)
    [ -f "$src/configure" ] || exit 1
    echo "$src"
    ;;
  *)
    echo "usage: scripts/curl-variants.sh fetch | build NAME... | prefix NAME | source" >&2
    exit 2
    ;;
esac
