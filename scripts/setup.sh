#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Orvane needs,
# and only those that are missing. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev libc-ares-dev nlohmann-json3-dev
  libtomlplusplus-dev libspng-dev libsdbus-c++-dev libexpected-dev
  libspdlog-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps util-linux python3 curl dbus
  dnsmasq-base nginx-light iputils-ping dnsutils wrk
  chromium fonts-noto-color-emoji nodejs npm
  # a real tray host for the desktop tests: panel, notifications, screenshots, clicks
  xvfb xfce4-panel dunst libnotify-bin imagemagick xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm may come from elsewhere on a developer machine; don't fight them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
