#!/usr/bin/env bash
# Checks the README's promise as a new user meets it: on a bare Debian 12
# (a debootstrap minbase chroot) a clone of the project first runs
# ./scripts/start.sh alone with no display (it builds, installs, says so and
# exits 1) and installs none of the test tools; then ./scripts/test.sh runs
# unaided and passes, the end-to-end test passes in each of N more runs with
# Debian's own Node, and ./scripts/start.sh under Xvfb brings up the window and the engine.
# Needs root, debootstrap and about 15 GB of disk; takes about an hour on a busy
# machine (the package installation alone took 24 minutes).
#
#   fresh-debian-check.sh [--rev REV] [--cache DIR] [--work DIR] [--repeat-e2e N] [--cpus LIST] [--keep]
#
#   --rev REV         commit to check (default HEAD of this checkout; uncommitted changes are not seen)
#   --cache DIR       where the base system's tarball is kept between runs
#                     (default /var/cache/velmora-fresh-debian); delete it to start from a new debootstrap
#   --work DIR        scratch folder for the chroot (default a new folder under /var/tmp)
#   --repeat-e2e N    end-to-end runs after the suite, each counted (default 20; 0 skips them)
#   --cpus LIST       CPUs the chroot's work may use (taskset list, e.g. 0-3; default all):
#                     the scripts inside build with as many jobs as they see CPUs
#   --keep            leave the chroot's files in place afterwards (mounts are always undone)
#
# The chroot gets this machine's network settings only (resolv.conf, the Debian
# package sources and apt's Acquire settings, the npm configuration and the extra
# CA certificates of /usr/local/share/ca-certificates): what this machine needs
# to reach the archives, and what a real user's machine would not.
#
# The package installations (and Xvfb and x11-utils, this check's own display
# and window lister) reach the network; everything else runs in a network namespace of its own (loopback
# only), so its port 8016 is its own.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rev=HEAD
cache=/var/cache/velmora-fresh-debian
work=""
repeat_e2e=20
cpus=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rev) rev=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --repeat-e2e) repeat_e2e=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

[ "$(id -u)" = 0 ] || { echo "fresh-debian-check: needs root (chroot, mounts, debootstrap)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-debian-check: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }
commit=$(git -C "$repo" rev-parse --verify "$rev^{commit}")

# The Debian archive this machine's apt uses.
source_files=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && source_files+=("$f")
done
mirror=$(cat "${source_files[@]}" /dev/null |
         sed -n 's/^URIs: *\([^ ]*\/debian\)\/\{0,1\}$/\1/p; s/^deb  *\(\[[^]]*\]  *\)\{0,1\}\([^ ]*\/debian\)\/\{0,1\}  *bookworm .*/\2/p' |
         sed -n 1p)
mirror=${mirror:-http://deb.debian.org/debian}

[ -n "$work" ] || work=$(mktemp -d /var/tmp/velmora-fresh-debian.XXXXXX)
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)
root=$work/root
tarball=$cache/bookworm-minbase.tar.gz

started=$(date +%s)
summary=()
failed=0
# Starts a stage; the set-up stages stop the run when they fail.
stage() {
  stage_name=$1
  stage_start=$(date +%s)
  echo "== $stage_name ($(date -u +%H:%M:%S) UTC)"
}
stage_done() {
  local result=$1 line
  line=$(printf '%-52s %5d s  %s' "$stage_name" $(( $(date +%s) - stage_start )) "$result")
  summary+=("$line")
  echo "== $line"
}
# Runs one check stage; a failed check is reported at the end, and the next
# checks still run.
check() {
  stage "$1"
  shift
  if "$@"; then
    stage_done passed
  else
    stage_done FAILED
    failed=1
  fi
}

# Ends every process whose root is the chroot, then undoes every mount under it,
# deepest first (ip netns leaves mounts under /run/netns there too).
cleanup() {
  local status=$? pid mount
  set +e
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  sleep 1
  for _ in 1 2 3; do
    while read -r mount; do
      umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null
    done < <(awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r -u)
  done
  if awk -v r="$root" '$5 == r || index($5, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "fresh-debian-check: some mounts under $root are still there" >&2
    status=1
  elif [ "$keep" = 0 ]; then
    rm -rf "$work"
  else
    echo "The chroot stays in $root"
  fi
  [ "$status" != 0 ] || [ "$failed" = 0 ] || status=1
  echo "== Summary"
  [ ${#summary[@]} = 0 ] || printf '   %s\n' "${summary[@]}"
  echo "== total $(( $(date +%s) - started )) s; $([ "$status" = 0 ] && echo PASSED || echo "FAILED (exit status $status)")"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command in the chroot as a new user's shell would: a clean environment.
chroot_cmd=(env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 nice chroot "$root")
[ -z "$cpus" ] || chroot_cmd=(taskset -c "$cpus" "${chroot_cmd[@]}")
in_root() {
  "${chroot_cmd[@]}" "$@"
}
# The same in a network namespace of its own, with loopback up.
in_root_offline() {
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${chroot_cmd[@]}" "$@"
}

if [ ! -f "$tarball" ]; then
  stage "debootstrap bookworm from $mirror"
  rm -rf "$work/base"
  debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 40 "$work/debootstrap.log" >&2; echo "debootstrap failed" >&2; exit 1; }
  tar -C "$work/base" -czf "$tarball.new" .
  mv "$tarball.new" "$tarball"
  rm -rf "$work/base" "$work/debootstrap.log"
  stage_done done
fi

stage "base system from $tarball"
mkdir -p "$root"
tar -C "$root" -xzf "$tarball"
# "/" must be a mount point for ip netns (it runs mount --make-rslave /).
mount --bind "$root" "$root"
mount --make-rprivate "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"

# This machine's network settings (see the top of this file).
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
sources=()
for f in "${source_files[@]}"; do
  # Debian's own suites only: another source (a newer Node, say) would hide what a user meets.
  grep -Eq '(^|[[:space:]])bookworm(-updates|-security)?([[:space:]]|$)' "$f" && sources+=("$f")
done
if [ ${#sources[@]} -gt 0 ]; then
  rm -f "$root/etc/apt/sources.list"
  cp "${sources[@]}" "$root/etc/apt/sources.list.d/"
fi
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q 'Acquire::' "$f" && cp "$f" "$root/etc/apt/apt.conf.d/99host-$(basename "$f")"
done
[ -f /root/.npmrc ] && cp /root/.npmrc "$root/root/.npmrc"
for f in /etc/npmrc /usr/etc/npmrc; do
  [ -f "$f" ] && cat "$f" >>"$root/etc/npmrc"
done
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
stage_done done

stage "clone ${commit:0:12} into /root/velmora"
git clone -q --no-checkout "$repo" "$root/root/velmora"
git -C "$root/root/velmora" checkout -q --detach "$commit"
stage_done done

# What a user who only wants the program runs first; it installs the program's
# packages (the network), so it runs outside the namespace.
stage "scripts/start.sh alone, no display (with network)"
start_status=0
in_root bash -c 'cd /root/velmora && ./scripts/start.sh' >"$work/start-alone.log" 2>&1 || start_status=$?
if [ "$start_status" = 1 ] && grep -q 'is built and installed' "$work/start-alone.log" &&
   in_root test -x /root/.local/lib/velmora/Velmora -a -x /root/.local/share/Velmora/VelmoraEngine; then
  stage_done "passed; exit status 1 and built, installed"
else
  tail -n 40 "$work/start-alone.log" >&2
  stage_done "FAILED (exit status $start_status)"
  exit 1
fi

# None of what only the tests and benchmarks use came with the program.
test_tools=(nginx nginx-common chromium clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
            libzbar-dev zbar-tools libqrencode-dev libqrcodegencpp-dev nodejs npm
            strace exfatprogs exfat-fuse dosfstools fusefat xvfb xauth)
no_test_tools() {
  local installed=() p
  for p in "${test_tools[@]}"; do
    in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && installed+=("$p")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    echo "start.sh installed test tools: ${installed[*]}" >&2
    return 1
  fi
  echo "none of ${#test_tools[@]} test tools is installed"
}
check "start.sh installed no test tools" no_test_tools

# test.sh begins with its install step, the one part that needs the network.
stage "install step (scripts/install-deps.sh, with network)"
in_root bash -c 'cd /root/velmora && ./scripts/install-deps.sh' || { stage_done FAILED; exit 1; }
stage_done "passed; node $(in_root node --version)"

check "./scripts/test.sh (own network namespace)" \
  in_root_offline bash -c 'cd /root/velmora && ./scripts/test.sh'

end_to_end() {
  in_root_offline bash -c '
    export HOME=$(mktemp -d) QT_QPA_PLATFORM=offscreen
    export XDG_RUNTIME_DIR=$HOME/run TMPDIR=$HOME/tmp XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config
    mkdir -m 700 "$XDG_RUNTIME_DIR" && mkdir "$TMPDIR"
    passed=0
    for i in $(seq 1 "$1"); do
      if ctest --test-dir /root/velmora/build -R EndToEnd --output-on-failure >"$HOME/run.log" 2>&1; then
        passed=$((passed + 1))
      else
        echo "run $i failed:"
        grep -A 4 -E "Failure|Exception|Timeout" "$HOME/run.log" | cut -c 1-200 | head -n 30
      fi
    done
    echo "end-to-end test: $passed of $1 runs passed (node $(node --version))"
    [ "$passed" = "$1" ]' sh "$repeat_e2e"
}
[ "$repeat_e2e" = 0 ] || check "end-to-end test, $repeat_e2e runs" end_to_end

# The display and the window lister are tools of this check, not of the program.
in_root apt-get install -y -qq --no-install-recommends xvfb xauth x11-utils >/dev/null
cat >"$root/root/check-start.sh" <<'EOF_CHECK'
# Inside xvfb-run: starts the program as a user would, waits until its window
# is on the screen and the engine answers, then ends the session (SIGTERM).
cd /root/velmora
./scripts/start.sh >/root/start.log 2>&1 &
program=$!
engine_answers() { [ "$(curl -s --max-time 2 http://127.0.0.1:8016/status)" = VelmoraHQ_Status_OK ]; }
window() { xwininfo -root -tree | grep -o '"Velmora v[^"]*"' | head -n 1; }
up=0
for _ in $(seq 1 1800); do
  kill -0 "$program" 2>/dev/null || break
  if engine_answers && [ -n "$(window)" ]; then up=1; break; fi
  sleep 1
done
if [ "$up" = 1 ]; then
  echo "window $(window) is shown; the engine answers /status"
  kill -TERM "$program"
fi
wait "$program"
echo "start.sh ended with status $?"
for _ in $(seq 1 50); do engine_answers || break; sleep 0.1; done
if engine_answers; then
  echo "the engine still answers after the program ended" >&2
  up=0
fi
[ "$up" = 1 ] || { tail -n 40 /root/start.log >&2; echo "start.sh did not bring up the window and the engine" >&2; exit 1; }
EOF_CHECK
check "scripts/start.sh under xvfb-run" \
  in_root_offline xvfb-run -a -s "-screen 0 1440x900x24" bash /root/check-start.sh
