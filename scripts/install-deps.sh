#!/usr/bin/env bash
# Installs what the build and the tests need: the Debian packages, and the
# browser-test driver (playwright-core, from npm). Safe to run again: only what
# is missing is installed.
#
#   install-deps.sh              everything, for building and testing
#   install-deps.sh --program    the Debian packages that build and start the program, nothing of the tests
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=1
case "${1:-}" in
  "") ;;
  --program) with_tests=0 ;;
  *) echo "usage: $0 [--program]" >&2; exit 2 ;;
esac

# What builds and runs the program: the compiler and build tools, Boost for
# the engine, Qt (with its platform plugins and the OpenGL headers its CMake
# files ask for) and libcurl for the desktop program, the CA certificates its
# HTTPS requests check against, and the fonts its window is laid out with.
packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libcurl4-openssl-dev
  fonts-dejavu-core fonts-open-sans
)
# For the tests and benchmarks only: GoogleTest, the QR decoder and the other
# encoders, clang for the fuzz targets, the browser, nginx and the tools the
# tests call; real exFAT and FAT32 file systems to move files onto, and strace
# to see the order of a move's steps.
if [ "$with_tests" = 1 ]; then
  packages+=(
    git
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev
    libzbar-dev zbar-tools
    libqrencode-dev libqrcodegencpp-dev
    chromium
    python3 openssl curl procps iproute2 psmisc
    nginx
    exfatprogs exfat-fuse dosfstools fusefat strace
  )
fi

# Runs one install step with its output kept aside; when the step fails, shows
# that output and says what failed and what to do.
step() {
  local what=$1 advice=$2 log status=0
  shift 2
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    rm -f "$log"
    return 0
  fi
  tail -n 40 "$log" >&2
  rm -f "$log"
  echo "install-deps: $what failed (exit status $status)." >&2
  echo "$advice" >&2
  exit 1
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Some images ship Node.js with its own npm; Debian's npm would conflict with it.
if [ "$with_tests" = 1 ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: these Debian packages are missing, and installing them needs root:" >&2
      echo "  ${missing[*]}" >&2
      echo "Install them as root (there is no sudo here), then run this again:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  echo "Installing with apt-get (this can take some minutes): ${missing[*]}"
  step "apt-get update" \
    "Check the network and the package sources (/etc/apt/sources.list*), then run this again." \
    "${as_root[@]}" apt-get update
  step "apt-get install" \
    "See apt's message above; after fixing its cause (or installing the packages by hand), run this again." \
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Browser-test driver only; the browser itself is Debian's chromium.
if [ "$with_tests" = 1 ]; then
  wanted=$(sed -n 's/.*"playwright-core": *"\([^"]*\)".*/\1/p' tests/browser/package.json)
  have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' \
           tests/browser/node_modules/playwright-core/package.json 2>/dev/null | sed -n 1p || true)
  if [ "$have" != "$wanted" ]; then
    echo "Installing the browser-test driver: playwright-core $wanted (npm)"
    step "npm ci (the browser-test driver playwright-core, in tests/browser)" \
      "Check that npm reaches its registry (npm config get registry), then run this again." \
      env -C tests/browser PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
  fi
fi
