#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Pelmor need.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libzip-dev
  # inflates update packages as they download
  zlib1g-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11 imagemagick
  python3 python3-websockets procps psmisc curl nodejs xdotool locales
  # the throw-away certificate authority of the local service's https endpoint
  openssl ca-certificates
  # deep links: the desktop's openers and the entry checker
  xdg-utils libglib2.0-bin desktop-file-utils
  # signs update packages (the release script and the updater's tests)
  minisign
  # the end-to-end tests' recording notification server
  python3-dbus python3-gi
  # the tray icon (loaded at run time), and a real notification server for the end-to-end tests
  libayatana-appindicator3-1 dunst
  # fonts so that pages render text under Xvfb
  fonts-dejavu-core
  # the Debian package: its dependencies (dpkg-shlibdeps, file) and the checks of what it holds
  dpkg-dev file lintian appstream
)

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

# A locale that writes numbers with a decimal comma, for the tests that make sure nothing the
# program hands to GTK depends on the user's locale.
if ! locale -a 2>/dev/null | grep -qx 'de_DE.utf8'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: the de_DE.UTF-8 locale is missing and generating it needs root" >&2
    exit 1
  fi
  sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  locale-gen >/dev/null
fi
