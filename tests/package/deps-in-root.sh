#!/bin/sh
# deps-in-root.sh BASE RUN TREES COMMAND...
# Runs COMMAND chrooted in a minimal Debian whose files are BASE (never written) under the
# writable layer RUN/upper, which keeps what COMMAND changes from one call to the next. Meant to
# run as root under `unshare --mount --pid --fork --kill-child --propagation private`: every mount
# made here, and every process COMMAND leaves, is gone when it ends. TREES (folders separated by
# colons: the source tree and the build trees) appear read-only at the same paths inside. apt
# there finds the packages this machine has downloaded already, through a layer of its own, so
# the machine's cache is never written.
set -eu
base=$1 run=$2 trees=$3
shift 3
root=$run/root
mkdir -p "$root" "$run/upper" "$run/work" "$run/cache-upper" "$run/cache-work"
mount -n -t overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" qm-deps "$root"

mount -n -t proc -o nosuid,nodev,noexec qm-proc "$root/proc"
mount -n -t sysfs -o ro,nosuid,nodev,noexec qm-sys "$root/sys"
# The usual nodes, ptys of the root's own and no device of the machine's.
mount -n -t tmpfs -o mode=0755,size=64k,nosuid qm-dev "$root/dev"
for node in null zero full random urandom tty; do
  : >"$root/dev/$node"
  mount -n --bind "/dev/$node" "$root/dev/$node"
done
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mkdir "$root/dev/pts" "$root/dev/shm"
mount -n -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 qm-pts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -n -t tmpfs -o mode=1777,nosuid,nodev qm-shm "$root/dev/shm"
mount -n -t tmpfs -o mode=1777,nosuid,nodev qm-tmp "$root/tmp"
mount -n -t tmpfs -o mode=0755,nosuid,nodev qm-run "$root/run"
mkdir -m 1777 "$root/run/lock"

if [ -d /var/cache/apt/archives ]; then
  mount -n -t overlay -o \
    "lowerdir=/var/cache/apt/archives,upperdir=$run/cache-upper,workdir=$run/cache-work" \
    qm-apt-cache "$root/var/cache/apt/archives"
fi
if [ -f /etc/resolv.conf ] && [ -f "$root/etc/resolv.conf" ]; then
  mount -n --bind /etc/resolv.conf "$root/etc/resolv.conf"
fi

IFS=:
for tree in $trees; do
  mkdir -p "$root$tree"
  mount -n --bind "$tree" "$root$tree"
  mount -n -o remount,bind,ro "$root$tree"
done
unset IFS

# Not exec: this shell stays the namespace's first process and reaps what COMMAND leaves.
status=0
chroot "$root" "$@" || status=$?
exit "$status"
