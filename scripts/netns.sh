#!/bin/sh
# scripts/netns.sh COMMAND...: runs COMMAND in a private network namespace of its own.
# Loopback carries IPv4 multicast; a veth pair gives IPv6 multicast a link. Nothing leaves the machine.
# No duplicate address detection in it, so the veth pair's link-local addresses are usable at once.
exec unshare -n sh -c '
  echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad
  ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up
  ip -6 addr add fd00::1/64 dev v0 nodad
  exec "$@"' sh "$@"
