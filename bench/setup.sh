#!/usr/bin/env bash
# Installs the outside programs the benchmarks compare against: wrk drives the load, nginx is
# the reference server. Kept apart from scripts/setup.sh: building and testing need neither.
set -euo pipefail

packages=(wrk nginx-light python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "bench setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "bench setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
