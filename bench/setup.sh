#!/usr/bin/env bash
# Installs the outside programs the benchmarks compare against: wrk drives the load, nginx is
# the reference server. Kept apart from scripts/setup.sh: building and testing need neither.
set -euo pipefail

exec bash "$(dirname "$0")/../scripts/apt-install.sh" wrk nginx-light python3
