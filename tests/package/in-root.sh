#!/bin/sh
# in-root.sh ROOT SHARED DEB BINDS COMMAND...
# Runs COMMAND chrooted in the test's Debian root. Meant to run under
# `unshare --mount --propagation private`: every mount made here belongs to that namespace and is
# gone when COMMAND ends, whatever happens, so the root on disk only changes by what COMMAND does.
# SHARED (host folders separated by colons, or -) appear at the same paths inside, DEB (a host file, or -)
# in /tmp; BINDS (a file of "inside host" lines, or -) puts each host file at the path inside, e.g.
# a simulated radio's pty as /dev/ttyS0 or a bus socket. The host's X sockets and resolver come
# along.
set -eu
root=$1 shared=$2 deb=$3 binds=$4
shift 4

mount -t proc -o nosuid,nodev,noexec qm-proc "$root/proc"
# A /dev with the usual nodes and no device of the host's but those BINDS names.
mount -t tmpfs -o mode=0755,size=64k,nosuid qm-dev "$root/dev"
for node in null zero full random urandom tty; do
  : >"$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mkdir "$root/dev/shm"
mount -t tmpfs -o mode=1777,size=16m,nosuid,nodev qm-shm "$root/dev/shm"
# Scratch space as a booted system has it: empty at start, never written to the root.
mount -t tmpfs -o mode=1777,nosuid,nodev qm-tmp "$root/tmp"
mount -t tmpfs -o mode=0755,nosuid,nodev qm-run "$root/run"
mkdir -m 1777 "$root/run/lock"

if [ -d /tmp/.X11-unix ]; then
  mkdir -m 1777 "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
fi
if [ "$shared" != - ]; then
  IFS=:
  for folder in $shared; do
    mkdir -p "$root$folder"
    mount --bind "$folder" "$root$folder"
  done
  unset IFS
fi
if [ "$deb" != - ]; then
  : >"$root/tmp/${deb##*/}"
  mount --bind "$deb" "$root/tmp/${deb##*/}"
fi
if [ "$binds" != - ]; then
  while read -r inside host; do
    : >"$root$inside"
    mount --bind "$host" "$root$inside"
  done <"$binds"
fi
if [ -f /etc/resolv.conf ] && [ -f "$root/etc/resolv.conf" ]; then
  mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
fi
exec chroot "$root" "$@"
