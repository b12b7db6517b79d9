#!/bin/sh
# Runs a command with a /dev of its own, so the Linux program finds simulated serial ports under
# the names it scans and none of the machine's own:
#   tools/private-dev.sh STAGE LOCK NODES COMMAND...
# STAGE is an empty folder where the new /dev is built before it is moved over /dev. It holds what
# a desktop program uses (null, zero, urandom, tty, ptmx, the machine's pts, a private shm) and the
# nodes listed in the file NODES, one "name target" a line: a symbolic link to target, or for "-"
# a plain file, which is there but no serial port. LOCK is a folder bound over /run/lock, so lock
# files are shared with whoever made it, or "-" for a private, empty one.
# The mounts live in a private mount namespace and end with it. Root makes them there directly; a
# normal user is root only in a user namespace of its own for the mounts, and COMMAND then runs as
# that user again, without privileges: a session bus checks a client's user id.
set -e
if [ "${1:-}" != --in-namespace ]; then
  if [ "$(id -u)" = 0 ]; then
    exec unshare --mount --propagation private -- "$0" --in-namespace - "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private -- \
    "$0" --in-namespace "$(id -u):$(id -g)" "$@"
fi
user=$2 dev=$3 lock=$4 nodes=$5
shift 5
# -n: a user namespace's root may not update mount's table and would report a move as failed.
mount -n -t tmpfs -o mode=0755,size=256k qm-dev "$dev"
for node in null zero urandom tty ptmx; do
  : >"$dev/$node"
  mount -n --bind "/dev/$node" "$dev/$node"
done
mkdir "$dev/pts" "$dev/shm"
mount -n --bind /dev/pts "$dev/pts"
mount -n -t tmpfs -o mode=1777,size=4m qm-shm "$dev/shm"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
while read -r name target; do
  if [ "$target" = - ]; then : >"$dev/$name"; else ln -s "$target" "$dev/$name"; fi
done <"$nodes"
mount -n --move "$dev" /dev
if [ "$lock" = - ]; then
  mount -n -t tmpfs -o mode=1777,size=64k qm-lock /run/lock
else
  mount -n --bind "$lock" /run/lock
fi
[ "$user" = - ] && exec "$@"
exec unshare --user --map-user="${user%:*}" --map-group="${user#*:}" -- "$@"
