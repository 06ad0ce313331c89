#!/usr/bin/env bash
# Builds the Debian package in build-deb/ (an optimised build of its own) and prints its path.
#   PELMOR_UPDATE_PUBLIC_KEY   the update key the program trusts (default: the development key;
#                              a packaged program never updates itself, its package manager does)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-deb
# RelWithDebInfo without its debug information: the package strips it anyway, and leaving it out
# cuts a third of the compile. (A Release build would refuse the development update key.)
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DPELMOR_TESTS=OFF)
[ -n "${PELMOR_UPDATE_PUBLIC_KEY:-}" ] && args+=(-DPELMOR_UPDATE_PUBLIC_KEY="$PELMOR_UPDATE_PUBLIC_KEY")

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pelmor-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Debian's own compiler and linker flags: fortified library calls, a stack protector, and
# relocations made read-only at start.
# No file-prefix-map with this checkout's path: another clone (CI's) must hit the same compiler cache.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags=$(dpkg-buildflags --get CPPFLAGS)
args+=(-DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
       -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
       -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -- --quiet >&2
rm -f "$dir"/pelmor_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/pelmor_*.deb
