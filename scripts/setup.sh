#!/usr/bin/env bash
# Installs the Debian packages that Orvane needs, and only those that are missing.
# Safe to run again.
#
#   bash scripts/setup.sh run    what building and running need (scripts/run.sh)
#   bash scripts/setup.sh test   that, and what the tests and benchmarks need (the default)
set -euo pipefail

what="${1:-test}"
case "$what" in
  run|test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Building and running.
run_packages=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev libc-ares-dev nlohmann-json3-dev
  libtomlplusplus-dev libspng-dev libsdbus-c++-dev libexpected-dev
  libspdlog-dev libfmt-dev
)

# Tests and benchmarks, on top of the above.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
  iproute2 procps util-linux python3 curl dbus
  dnsmasq-base nginx-light iputils-ping dnsutils wrk
  chromium fonts-noto-color-emoji nodejs npm
  # a real tray host for the desktop tests: panel, notifications, screenshots, clicks
  xvfb xfce4-panel dunst libnotify-bin imagemagick xdotool
  # metrics scraped by a real Prometheus server; the package, its units and man page checked
  prometheus dpkg-dev lintian man-db systemd
)

packages=("${run_packages[@]}")
[ "$what" = test ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm may come from elsewhere on a developer machine; don't fight them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]+"${missing[@]}"}"; do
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
