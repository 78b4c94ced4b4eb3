#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo, npm
# and id: what it installs, and what a user sees when a step fails.
#   install-deps.test.sh <repository>
set -uo pipefail
repository=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A copy of the script in a tree of its own, so node_modules is the test's.
tree=$scratch/tree
mkdir -p "$tree/scripts" "$tree/tests/browser"
cp "$repository/scripts/install-deps.sh" "$tree/scripts/"
cp "$repository/tests/browser/package.json" "$tree/tests/browser/"
wanted=$(sed -n 's/.*"playwright-core": *"\([^"]*\)".*/\1/p' "$tree/tests/browser/package.json")

# PATH holds only these: real tools the script may use, and the stand-ins.
bin=$scratch/bin
mkdir -p "$bin"
for tool in bash sh env sed grep mktemp tail head rm cat dirname mkdir; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
# Each stand-in notes its call in $CALLS and does what its FAKE_* variable says.
stand_in() {
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n' "$1" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stand_in dpkg-query '[ "$FAKE_INSTALLED" = all ] && printf "install ok installed"; exit 0'
stand_in apt-get 'case "$1 $FAKE_APT_FAILS" in
  "update update") echo "E: The repository http://deb.example/debian bookworm Release does not have a Release file." >&2; exit 100 ;;
  install*" install") echo "E: Unable to locate package libqrcodegencpp-dev" >&2; exit 100 ;;
esac'
stand_in id 'echo "${FAKE_UID:-0}"'
stand_in npm '[ "$1" = ci ] || exit 0
if [ -n "$FAKE_NPM_FAILS" ]; then echo "npm ERR! code ECONNREFUSED" >&2; exit 1; fi
mkdir -p node_modules/playwright-core
printf "{\n  \"version\": \"%s\"\n}\n" "$FAKE_NPM_VERSION" >node_modules/playwright-core/package.json'

# run <name> <expected exit status> <args> -- <environment...>; leaves $out and $calls.
run() {
  local name=$1 expected=$2 args=$3 status
  shift 4
  rm -f "$scratch/calls"
  out=$(env -i PATH="$bin" CALLS="$scratch/calls" FAKE_NPM_VERSION="$wanted" FAKE_INSTALLED=none \
          FAKE_APT_FAILS= FAKE_NPM_FAILS= "$@" bash "$tree/scripts/install-deps.sh" $args 2>&1)
  status=$?
  calls=$(cat "$scratch/calls" 2>/dev/null)
  current=$name
  [ "$status" = "$expected" ] || fail "exit status $status, expected $expected"
}
fail() {
  echo "FAIL [$current]: $1"
  echo "  output: $out" | head -n 20
  echo "  calls: $(grep -v '^dpkg-query' <<<"$calls")" | head -n 10
  failures=$((failures + 1))
}
shows() { grep -qF -- "$1" <<<"$out" || fail "output lacks: $1"; }
called() { grep -qE -- "$1" <<<"$calls" || fail "no call matching: $1"; }
not_called() { ! grep -qE -- "$1" <<<"$calls" || fail "unexpected call matching: $1"; }

# Not root and no sudo: the packages to install, not "sudo: command not found".
run "no sudo" 1 "" -- FAKE_UID=1000
shows "libboost1.81-dev"
shows "no sudo"
grep -q "command not found" <<<"$out" && fail "a shell error reached the user"
not_called "^apt-get"

# A failing step shows its own error output and names itself.
run "apt-get update fails" 1 "" -- FAKE_APT_FAILS=update
shows "does not have a Release file"
shows "apt-get update failed"
not_called "^apt-get install"

run "apt-get install fails" 1 "" -- FAKE_APT_FAILS=install
shows "Unable to locate package libqrcodegencpp-dev"
shows "apt-get install failed"

run "npm fails" 1 "" -- FAKE_INSTALLED=all FAKE_NPM_FAILS=1
shows "npm ERR! code ECONNREFUSED"
shows "npm ci"
shows "failed"

# Not root with sudo: apt-get goes through sudo.
stand_in sudo 'echo "sudo $*" >>"$CALLS"; exec "$@"'
run "sudo" 0 "" -- FAKE_UID=1000
called "^sudo .*apt-get install .*libboost1.81-dev"
called "^sudo .*apt-get install .*exfatprogs exfat-fuse dosfstools fusefat strace"
rm "$bin/sudo"

# Starting the program needs the program's Debian packages only: nothing that
# only the tests use (a web server, a browser, a second compiler...), no npm.
mv "$bin/npm" "$scratch/npm"
run "--program" 0 "--program" --
called "^apt-get install .*build-essential .*libboost1.81-dev .*qt6-base-dev .*libcurl4-openssl-dev .*fonts-open-sans"
not_called "nodejs|npm|exfatprogs|fusefat|strace|nginx|chromium|clang|gtest|gmock|zbar|qrencode|qrcodegen|xvfb|xauth"
mv "$scratch/npm" "$bin/npm"
run "everything" 0 "" -- FAKE_INSTALLED=none
called "^apt-get install .*qt6-base-dev .*libgtest-dev .*zbar-tools .*chromium .*nginx .*strace"

# The driver is installed when missing or of another version, and only then.
rm -rf "$tree/tests/browser/node_modules"
run "driver missing" 0 "" -- FAKE_INSTALLED=all
called "^npm ci"
not_called "^apt-get"
run "driver present" 0 "" -- FAKE_INSTALLED=all
not_called "^npm"
printf '{\n  "version": "0.0.1"\n}\n' >"$tree/tests/browser/node_modules/playwright-core/package.json"
run "driver of another version" 0 "" -- FAKE_INSTALLED=all
called "^npm ci"

[ "$failures" = 0 ] && echo "all install-deps cases passed"
[ "$failures" = 0 ]
