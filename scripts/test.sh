#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer build and runs every test.
# Under CI=true a skipped test fails the run: there every check must run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh test
# The package's own optimised build, before the tests rather than beside them.
bash scripts/package.sh >/dev/null
cd build-test
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --output-on-failure --timeout 300 -j2 --no-tests=error "$@" | tee "$log"
if [ "${CI:-}" = true ] && grep -q "(Skipped)" "$log"; then
  echo "test: the tests above were skipped, and CI=true lets nothing skip" >&2
  exit 1
fi
