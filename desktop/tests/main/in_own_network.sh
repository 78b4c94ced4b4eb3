#!/bin/sh
# Runs a test program in a network namespace of its own where the system
# allows one (root): loopback and one veth pair, 10.201.0.1 on vm0. Port 8016
# is then the test's alone, and the window finds a network address as on a
# PC. The namespace ends with the program. Elsewhere the program runs as it is.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c '
    set -e
    ip link set lo up
    ip link add vm0 type veth peer name vm1
    ip addr add 10.201.0.1/24 dev vm0
    ip link set vm0 up
    ip link set vm1 up
    exec "$@"' sh "$@"
fi
exec "$@"
