#!/usr/bin/env bash
# Installs the Debian packages and npm test tooling that the build and tests need.
# Safe to run again: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libboost1.81-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  libzbar-dev zbar-tools
  libqrencode-dev libqrcodegencpp-dev
  chromium
  python3 openssl curl procps iproute2 psmisc
  nginx
  fonts-dejavu-core fonts-open-sans
  xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Some images ship Node.js with its own npm; Debian's npm would conflict with it.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser-test driver only; the browser itself is Debian's chromium.
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
