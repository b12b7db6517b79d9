#!/bin/sh
# Runs a command with a /dev of its own, so the Linux program finds simulated serial ports under
# the names it scans and none of the machine's own. As root, in a private mount namespace:
#   unshare --mount --propagation private -- tools/private-dev.sh STAGE LOCK NODES COMMAND...
# STAGE is an empty folder where the new /dev is built before it is moved over /dev. It holds what
# a desktop program uses (null, zero, urandom, tty, ptmx, the machine's pts, a private shm) and the
# nodes listed in the file NODES, one "name target" a line: a symbolic link to target, or for "-"
# a plain file, which is there but no serial port. LOCK is a folder bound over /run/lock, so lock
# files are shared with whoever made it, or "-" for a private, empty one.
set -e
dev=$1 lock=$2 nodes=$3
shift 3
mount -t tmpfs -o mode=0755,size=256k qm-dev "$dev"
for node in null zero urandom tty ptmx; do
  : >"$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
mkdir "$dev/pts" "$dev/shm"
mount --bind /dev/pts "$dev/pts"
mount -t tmpfs -o mode=1777,size=4m qm-shm "$dev/shm"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
while read -r name target; do
  if [ "$target" = - ]; then : >"$dev/$name"; else ln -s "$target" "$dev/$name"; fi
done <"$nodes"
mount --move "$dev" /dev
if [ "$lock" = - ]; then
  mount -t tmpfs -o mode=1777,size=64k qm-lock /run/lock
else
  mount --bind "$lock" /run/lock
fi
exec "$@"
