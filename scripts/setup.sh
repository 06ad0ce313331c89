#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Pelmor need.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libcurl4-openssl-dev libssl-dev
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libzip-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11 imagemagick
  python3 python3-websockets procps psmisc curl nodejs xdotool
  # fonts so that pages render text under Xvfb
  fonts-dejavu-core
)

exec bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
