#!/usr/bin/env bash
# Builds the optimised program and measures how long a notification takes from page script to
# the desktop's notification server (see bench/notify_latency.py). Prints figures; never fails
# on time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench
PELMOR_BUILD_DIR="$PWD/build-bench" python3 bench/notify_latency.py
