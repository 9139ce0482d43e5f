#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: does nothing (and stays quiet) when all packages are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qtbase5-dev-tools libqt5svg5 libqt5svg5-dev qttranslations5-l10n
  libgtest-dev libgmock-dev googletest
  nlohmann-json3-dev libfmt-dev libicu-dev libpcre2-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev
  libboost-dev libboost-system-dev
  libxlsxwriter-dev libzip-dev zipcmp zipmerge ziptool libpugixml-dev libdeflate-dev
  libsqlite3-dev libbz2-dev
  libcpp-httplib-dev
  libfltk1.3-dev fluid
  python3 python3-openpyxl
  chromium
  microsocks tinyproxy
  xvfb xauth fonts-noto-cjk
  dbus at-spi2-core x11-utils python3-pyatspi
  ca-certificates curl openssl
  clang libclang-rt-14-dev
  bsdiff
  strace
  nsis
  debootstrap xdotool
)

# `install-deps.sh windows`: also what the Windows cross-build and its tests
# under Wine need (scripts/build-windows.sh).
if [ "${1:-}" = windows ]; then
  PACKAGES+=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
    wine64 dpkg-dev autoconf automake libtool tcl python3 xvfb imagemagick x11-utils
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
