#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Pelmor need.
# Safe to run again: it asks apt only for what is missing and stays quiet otherwise.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libcurl4-openssl-dev libssl-dev
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libzip-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11 imagemagick
  python3 procps psmisc curl nodejs xdotool
  # fonts so that pages render text under Xvfb
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
