#!/bin/busybox sh
# The guest's first process: loads the drivers, mounts the host's root (read-only) with fresh
# kernel file systems over it, and runs the test there with the host's own programs. The test's
# exit status goes to the results folder; then the machine powers off.
bb=/bin/busybox
$bb mkdir -p /proc /sys /dev /host
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
# usb_f_acm and u_serial now, from this root: g_serial is loaded later from the test's root, where
# the kernel's module loader would not find them.
for module in virtio_pci virtio_console 9pnet_virtio 9p xhci_pci ftdi_sio cdc_acm dummy_hcd \
  usb_f_acm; do
  $bb modprobe "$module" || echo "vm: modprobe $module failed"
done
p9="trans=virtio,version=9p2000.L,msize=262144"
$bb mount -t 9p -o "$p9,ro,cache=loose" host /host || { echo "vm: no host root"; $bb poweroff -f; }
h=/host
$bb mount -t proc proc $h/proc
$bb mount -t sysfs sysfs $h/sys
$bb mount -t devtmpfs devtmpfs $h/dev
$bb mkdir -p $h/dev/pts $h/dev/shm
$bb mount -t devpts -o gid=5,mode=620,ptmxmode=0666 devpts $h/dev/pts
$bb mount -t tmpfs -o mode=1777 tmpfs $h/dev/shm
# The host's /tmp and /run stay reachable here: a clone of the source may live there.
$bb mkdir -p /keep/tmp /keep/run
$bb mount -o bind $h/tmp /keep/tmp
$bb mount -o bind $h/run /keep/run
$bb mount -t tmpfs -o mode=1777 tmpfs $h/tmp
$bb mount -t tmpfs -o mode=0755 tmpfs $h/run
$bb mkdir -p $h/run/lock $h/run/vm/results $h/run/vm/dev
$bb chmod 1777 $h/run/lock
$bb mount -t 9p -o "$p9" results $h/run/vm/results || { echo "vm: no results"; $bb poweroff -f; }
# The host's folders under /tmp or /run that the test runs from, back where the test looks.
while read -r path; do
  case $path in
    /tmp/* | /run/*) ;;
    *) continue ;;
  esac
  $bb mkdir -p "$h$path"
  $bb mount -o bind "/keep$path" "$h$path" || echo "vm: $path not reachable"
done <$h/run/vm/results/binds
# The devices once more where the test's private /dev can link to them.
$bb mount -t devtmpfs devtmpfs $h/run/vm/dev
# What the test needs to make and remove the CDC-ACM gadget.
$bb cp $bb $h/run/vm/busybox
$bb cp "$($bb find /lib/modules -name g_serial.ko)" $h/run/vm/g_serial.ko
$bb chroot $h /bin/sh /run/vm/results/run.sh
$bb sync
$bb umount $h/run/vm/results
$bb poweroff -f
