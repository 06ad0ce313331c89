#!/usr/bin/env bash
# Builds the benchmarks and measures the engineer: an install of a 100 MB package from the
# local service beside curl && sha256sum && unzip, and agent lines through a real hub session.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/apt-install.sh curl unzip >/dev/null
bash scripts/build.sh bench

work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 tools/local_service/server.py --port-file "$work/port" >/dev/null &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
curl -sf -X POST "$base/__hub/tokens" -d '{"token":"bench"}' >/dev/null
curl -sf -X POST "$base/__engine/publish" -d '{"version":"9.0.0","padding":104857600}' >/dev/null

build-bench/bench/engineer_bench "$base/_api" bench "$PWD/tools/stand_in_agent/codex-acp"
