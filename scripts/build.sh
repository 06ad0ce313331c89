#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh            the program in build/ (bin/pelmor, share/pelmor)
#   scripts/build.sh test       the sanitizer build with the tests in build-test/
#   scripts/build.sh bench      the optimised build with the benchmarks in build-bench/
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-run}
case "$kind" in
  run)   dir=build;       args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_TESTS=OFF) ;;
  # The tests expect the service origin from the build setting, not from the program: an origin
  # other than the default shows that the setting reaches the program.
  test)  dir=build-test;  args=(-DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE=ON -DPELMOR_TESTS=ON
                                -DPELMOR_SERVICE_ORIGIN=https://service.pelmor.test) ;;
  bench) dir=build-bench; args=(-DCMAKE_BUILD_TYPE=Release -DPELMOR_TESTS=OFF -DPELMOR_BENCH=ON) ;;
  *) echo "usage: scripts/build.sh [run|test|bench]" >&2; exit 2 ;;
esac

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pelmor-ccache}
# Paths relative to the checkout, so another clone of the same sources (CI's, a second work
# tree) hits the same cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A Release build refuses the development update key, whose secret half is public. The
# benchmarks' build trusts a key of its own instead, made once beside it; the update benchmark
# signs its packages with that key's secret half.
if [ "$kind" = bench ]; then
  key_dir=$dir/update-key
  if [ ! -f "$key_dir/bench.pub" ]; then
    mkdir -p "$key_dir"
    minisign -G -W -f -p "$key_dir/bench.pub" -s "$key_dir/bench.key" </dev/null >/dev/null
  fi
  key=$(base64 -w0 "$key_dir/bench.pub")
  args+=(-DPELMOR_UPDATE_PUBLIC_KEY="$key")
  if ! grep -qxF "PELMOR_UPDATE_PUBLIC_KEY:STRING=$key" "$dir/CMakeCache.txt" 2>/dev/null; then
    rm -f "$dir/build.ninja"
  fi
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
cmake --build "$dir" -- -k 0 --quiet
