#!/usr/bin/env bash
# Start-up benchmark: the program next to a bare GTK window with one web view, both showing the
# local service's demo page under Xvfb. Prints every launch, the medians side by side, their
# ratios and how they were measured. Never fails on a time.
#   bench/startup.sh [--runs N] [--warmup N] [--settle SECONDS] [--renderer shared-memory|webkit-default]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench
exec python3 bench/startup_bench.py --build build-bench "$@"
