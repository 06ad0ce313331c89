#!/usr/bin/env bash
# Builds the optimised program and measures the invoke channel's round trip from page script
# under a private X server (see bench/bridge_roundtrip.py). Prints figures; never fails on time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench
PELMOR_BUILD_DIR="$PWD/build-bench" python3 bench/bridge_roundtrip.py
