#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer build and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh test
cd build-test
ctest --output-on-failure --timeout 300 -j2 "$@"
