#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (bookworm) or 13 (trixie). Needs
# root only when something is missing, and then says so; with everything there it does nothing, for
# any user. Shows its progress; apt's own output goes to a log that is shown only when it fails.
set -euo pipefail

# What differs between the releases: the sanitizers' runtime comes apart from clang, named for the
# release's clang version.
release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-${ID:-}-${VERSION_ID:-}}")
case $release in
  bookworm) clang_version=14 ;;
  trixie) clang_version=19 ;;
  *)
    echo "tools/install-deps.sh knows Debian 12 (bookworm) and Debian 13 (trixie)," \
      "not this system (${release:-no /etc/os-release})." >&2
    exit 1
    ;;
esac

packages=(
  cmake make g++ clang "libclang-rt-$clang_version-dev" clang-tidy clang-format cppcheck libgtest-dev python3
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xdotool imagemagick e2fsprogs
  qt6-base-dev at-spi2-core python3-pyatspi gir1.2-atspi-2.0 dbus python3-gi openbox wmctrl
  x11-utils x11-xserver-utils dpkg-dev lintian desktop-file-utils appstream debootstrap strace
  libglib2.0-bin passwd git fontconfig wixl msitools fuse3
  orca speech-dispatcher speech-dispatcher-espeak-ng x11-xkb-utils
  qemu-system-x86 busybox-static cpio
)

# The release's own kernel for the virtual machine of tests/vm, unpacked here, never installed:
# the package that linux-image-amd64 depends on, with its module index built. Readable by every
# user.
vm_cache=/var/cache/quellmark-vm

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}'
}
kernel=$(kernel_package)
version=${kernel#linux-image-}
# Before apt's first update it knows no kernel: one already fetched will do.
kernel_ready() {
  [ -s "$vm_cache/kernel" ] && { [ -z "$kernel" ] || [ "$(cat "$vm_cache/kernel")" = "$version" ]; }
}
((${#missing[@]})) || ! kernel_ready || exit 0

if [ "$(id -u)" != 0 ]; then
  what="packages: ${missing[*]}"
  ((${#missing[@]})) || what="Debian's kernel for the test machine, into $vm_cache"
  echo "Missing $what. Run this as root to install them:" \
    "tools/install-deps.sh in a root shell (su -), or sudo tools/install-deps.sh." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# A fresh machine may be updating itself: wait for the package system rather than fail.
apt=(apt-get -y --no-install-recommends -o DPkg::Lock::Timeout=600)
log=$(mktemp /tmp/quellmark-install.XXXXXX.log)
failed() {
  echo "Installing failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} packages and what they need: ${missing[*]}"
  echo "Updating the package lists"
  "${apt[@]}" update >>"$log" 2>&1 || failed
  # The kernel the lists now name, not the one the lists before the update named: a second run
  # must find nothing to do.
  kernel=$(kernel_package)
  version=${kernel#linux-image-}
  # Without apt-utils debconf cannot read the packages' questions ahead and says so for each run.
  installed apt-utils || "${apt[@]}" install apt-utils >>"$log" 2>&1 || failed
  
  read -r count bytes < <("${apt[@]}" install --print-uris -qq "${missing[@]}" |
    awk '/^\x27/ {n++; s += $3} END {print n + 0, s + 0}')
  megabytes=$(((bytes + 999999) / 1000000))
  echo "Downloading $count packages, $megabytes MB; then unpacking and setting them up"
  # apt reports its progress on fd 3: one line for every tenth of each stage.
  "${apt[@]}" -o APT::Status-Fd=3 install "${missing[@]}" 3>&1 >>"$log" 2>&1 |
    awk -F: '
      $1 == "dlstatus" || $1 == "pmstatus" {
        stage = $1 == "dlstatus" ? "downloaded" : "set up"
        if (stage != last) { last = stage; shown = 0 }
        step = int($3 / 10) * 10
        if (step >= shown + 10) { printf "  %3d %% %s\n", step, stage; shown = step; fflush() }
      }' || failed
  # The font caches of every font folder now: otherwise the first program to start after the
  # install builds them, and takes half a minute on a busy machine.
  fc-cache >>"$log" 2>&1 || failed
fi

if ! kernel_ready; then
  if [ -z "$kernel" ]; then
    "${apt[@]}" update >>"$log" 2>&1 || failed
    kernel=$(kernel_package)
    version=${kernel#linux-image-}
    [ -n "$kernel" ] || { echo "apt knows no linux-image-amd64" >&2; exit 1; }
  fi
  echo "Fetching $kernel for the virtual machine's tests into $vm_cache"
  mkdir -p "$vm_cache"
  chmod 755 "$vm_cache"
  rm -rf "$vm_cache/unpacking"
  mkdir "$vm_cache/unpacking"
  # apt's own cache first, where an earlier download left the package.
  deb=$(ls /var/cache/apt/archives/"${kernel}"_*_amd64.deb 2>/dev/null | tail -n 1 || true)
  if [ -z "$deb" ]; then
    # apt's download user must be able to write where the file goes.
    chown _apt "$vm_cache/unpacking" 2>/dev/null || true
    (cd "$vm_cache/unpacking" && apt-get download "$kernel") >>"$log" 2>&1 || failed
    deb=$(ls "$vm_cache/unpacking/${kernel}"_*_amd64.deb)
  fi
  dpkg-deb -x "$deb" "$vm_cache/unpacking/$version" >>"$log" 2>&1 || failed
  # Debian 13's kernel keeps its modules in usr/lib (merged /usr); depmod and the test machine
  # look in lib.
  if [ ! -e "$vm_cache/unpacking/$version/lib" ]; then
    ln -s usr/lib "$vm_cache/unpacking/$version/lib"
  fi
  busybox depmod -b "$vm_cache/unpacking/$version" "$version" >>"$log" 2>&1 || failed
  rm -rf "${vm_cache:?}/$version"
  mv "$vm_cache/unpacking/$version" "$vm_cache/$version"
  rm -rf "$vm_cache/unpacking"
  # Older kernels' folders go; the marker is written last, once the folder is complete.
  find "$vm_cache" -mindepth 1 -maxdepth 1 -type d ! -name "$version" -exec rm -rf {} +
  chmod -R a+rX "$vm_cache/$version"
  echo "$version" >"$vm_cache/kernel"
  chmod 644 "$vm_cache/kernel"
fi
rm -f "$log"
echo "Installed"
