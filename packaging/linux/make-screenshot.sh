#!/usr/bin/env bash
# Takes docs/screenshot-linux.png, the picture the AppStream metainfo shows: the Linux program
# reading the simulated transceiver on COM1, framed by openbox on a private Xvfb. Run after
# tools/build.sh, as any user; the program's /dev and /run/lock are private mounts, so the
# machine's serial ports and lock files stay untouched.
# Usage: make-screenshot.sh [PROGRAM [TRX_SIM]]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
program=${1:-$root/build/linux/quellmark}
sim=${2:-$root/build/native/tools/trx_sim/trx_sim}
work=$(mktemp -d)
pids=()

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # seconds, command...
  local tries=$(($1 * 20))
  shift
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || { echo "gave up waiting for: $*" >&2; return 1; }
    sleep 0.05
  done
}

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$work/display"
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY

# A window mapped right after the window manager starts may never be managed: a throwaway one
# first, until the window manager lists it.
openbox --config-file "$root/tests/e2e/openbox-rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
xmessage -title qm-probe probe >/dev/null 2>&1 &
probe=$!
wait_for 30 sh -c 'xprop -root _NET_CLIENT_LIST | grep -q 0x && wmctrl -l | grep -q qm-probe'
kill "$probe"
wait "$probe" 2>/dev/null || true

"$sim" --paced --pattern mix >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
wait_for 30 grep -q '^PTY ' "$work/sim.out"
pty=$(sed -n 's/^PTY //p' "$work/sim.out")

mkdir -p "$work/dev" "$work/home" && mkdir -m 0700 "$work/runtime"
# The program's /dev: the usual nodes, and the simulator's pty as ttyS0, so it is COM1.
echo "ttyS0 $pty" >"$work/dev-nodes"
env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin DISPLAY="$DISPLAY" HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 \
  "$root/tools/private-dev.sh" "$work/dev" - "$work/dev-nodes" "$program" >"$work/program.log" 2>&1 &
pids+=($!)
wid=$(xdotool search --sync --onlyvisible --pid "${pids[-1]}" --name '^Quellmark 1\.0$' | head -n1)
xdotool windowactivate --sync "$wid"

# Pick COM1 in the port list, then Read TRX; about a third of the transfer in, the picture.
xdotool mousemove --window "$wid" 550 26 click 1
sleep 0.5
xdotool key Down Return
sleep 0.5
xdotool mousemove --window "$wid" 50 24 click 1
xdotool mousemove 1000 740
sleep 5
import -frame -window "$wid" "$work/shot.png"
convert "$work/shot.png" -strip "$root/docs/screenshot-linux.png"
echo "$root/docs/screenshot-linux.png"
