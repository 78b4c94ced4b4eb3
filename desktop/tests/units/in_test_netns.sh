# Runs the given test inside the fresh network namespace this script was
# started in (unshare -n): two veth pairs with known addresses, one of them
# without carrier. The namespace ends with the test.
set -eu
ip link set lo up
ip link add vu0 type veth peer name vu1
ip link add vu2 type veth peer name vu3
ip addr add 192.168.77.5/24 dev vu0
ip addr add 192.168.77.3/24 dev vu0
ip addr add 10.9.0.1/24 dev vu1
ip addr add 172.16.5.1/24 dev vu2
ip link set vu0 up
ip link set vu1 up
ip link set vu2 up
for _ in $(seq 50); do
  ip -o link show vu0 | grep -q LOWER_UP && ip -o link show vu1 | grep -q LOWER_UP && break
  sleep 0.05
done
exec "$1"
