#!/usr/bin/env bash
# Runs Quellmark with a simulated transceiver on COM1, as any user once tools/install-deps.sh has
# installed the packages: the native Linux program, or with --wine the Windows one under Wine. With
# a display the program is yours to use; without one a short demonstration runs by itself on a
# private X server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
run=$build/run
title="Quellmark 1.0"

wine=false
case "${1:-}" in
  "") ;;
  --wine)
    wine=true
    export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # Debian 13's Wine aborts ("free(): invalid pointer") whenever TMPDIR is set.
    unset TMPDIR
    ;;
  *)
    echo "usage: tools/run.sh [--wine]" >&2
    exit 2
    ;;
esac
# Everything started here runs in a session of its own, so that Ctrl-C reaches only this script,
# and is stopped by its process id, last started first.
started=()
start() {
  setsid "$@" &
  started+=($!)
}
cleanup() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    kill "${started[i]}" 2>/dev/null || true
    wait "${started[i]}" 2>/dev/null || true
  done
  if $wine; then wineserver -k 2>/dev/null || true; fi
  if [ -n "${runtime:-}" ]; then rm -rf "$runtime"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$root/tools/install-deps.sh"
"$root/tools/build.sh"

fail() {
  if [ -n "${shots:-}" ]; then
    shot failed "Failed" 2>/dev/null || true
    echo "tools/run.sh: $* (screen: $shots/, the program's output: $run/program.log)" >&2
  elif [ -z "${app:-}" ]; then
    echo "tools/run.sh: $*, before the program started. What the helpers said:" \
      "$run/xvfb.log (the X server), $run/openbox.log (the window manager)," \
      "$run/simulator.log (the simulated transceiver)" >&2
  else
    echo "tools/run.sh: $*" >&2
  fi
  exit 1
}

# Polls the command for up to $1 seconds; fails naming $2 unless it succeeds, or at once when
# the process it depends on (pid $watched, called $watched_name) has ended.
wait_for() {
  local seconds=$1 what=$2 tick
  shift 2
  for ((tick = 0; tick < seconds * 10; tick++)); do
    if "$@"; then return 0; fi
    if [ -n "${watched:-}" ] && ! kill -0 "$watched" 2>/dev/null; then
      fail "$watched_name ended while waiting for $what"
    fi
    sleep 0.1
  done
  fail "waited $seconds s in vain for $what"
}

rm -rf "$run/shots" "$run/com1" "$run/radio.rec" "$run/radio.bin" "$run/demo.set" "$run"/*.log
mkdir -p "$run/shots" "$run/dev"

demo=false
if [ -z "${DISPLAY:-}" ]; then
  demo=true
  exec {display_fd}<> <(:)
  start Xvfb -displayfd "$display_fd" -screen 0 800x600x24 -nolisten tcp >"$run/xvfb.log" 2>&1
  read -r -t 60 -u "$display_fd" number || fail "the X server (Xvfb) did not start in 60 s"
  export DISPLAY=:$number
  # A window manager, for focus, title bars and a polite close. The deadlines only guard against
  # a hang: on a busy machine the start can take many seconds.
  start openbox --sm-disable >"$run/openbox.log" 2>&1
  watched=${started[-1]} watched_name="the window manager (openbox)"
  wm_running() { wmctrl -m >/dev/null 2>&1; }
  wait_for 60 "the window manager" wm_running
  # A window mapped while the manager is still starting may never be managed: map one first and
  # wait until the manager lists it.
  start xmessage -title quellmark-ready ready >/dev/null 2>&1
  ready_managed() { wmctrl -l 2>/dev/null | grep -q " quellmark-ready$"; }
  wait_for 60 "the window manager to manage a window" ready_managed
  kill "${started[-1]}"
  wait "${started[-1]}" 2>/dev/null || true
  unset 'started[-1]'
fi

# A radio with a recognisable pattern, at the real line speed so the progress bar can be seen.
coproc SIM {
  exec setsid "$build/native/tools/trx_sim/trx_sim" --pattern mix --paced --pty-link "$run/com1" \
    --record "$run/radio.rec" --dump "$run/radio.bin" 2>"$run/simulator.log"
}
started+=("$SIM_PID")
read -r -t 60 -u "${SIM[0]}" word pty || fail "the simulator did not start"
[ "$word" = PTY ] || fail "the simulator did not start"

if $wine; then
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Preparing a Wine prefix in $WINEPREFIX (first run only)"
    wineboot -i >/dev/null 2>&1
  fi
  # Exactly one COM port, COM1, leads to the simulator; the host's own serial ports stay out.
  {
    echo REGEDIT4
    echo '[HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
    echo "\"COM1\"=\"$run/com1\""
    for n in $(seq 2 99); do echo "\"COM$n\"=\"\""; done
  } >"$run/ports.reg"
  if ! cmp -s "$run/ports.reg" "$WINEPREFIX/quellmark-ports.reg"; then
    wine regedit /S "$(winepath -w "$run/ports.reg")" >/dev/null 2>&1
    cp "$run/ports.reg" "$WINEPREFIX/quellmark-ports.reg"
  fi
  wineserver -k 2>/dev/null || true
  wineserver -w
  launch=(wine "$build/win/quellmark.exe")
else
  # The program finds the serial devices in /dev itself: in a private mount namespace its /dev
  # holds the simulator's pty as /dev/ttyS0, so COM1 is the radio and the host's ports stay out.
  # A normal user's program runs as that user (private-dev.sh uses a user namespace).
  echo "ttyS0 $pty" >"$run/dev-nodes"
  # Qt wants a private runtime folder; a shell from su or ssh may have none. Sockets go there,
  # whose paths must be short: not in the build folder, which may lie deep.
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    runtime=$(mktemp -d /tmp/quellmark-run.XXXXXX)
    export XDG_RUNTIME_DIR=$runtime
  fi
  launch=("$root/tools/private-dev.sh" "$run/dev" - "$run/dev-nodes" "$build/linux/quellmark")
fi

if ! $demo; then
  echo "Simulated transceiver on COM1. Pick COM1, then press Read TRX."
  echo "Stop with Ctrl-C here, or by closing the window."
  start "${launch[@]}"
  app=${started[-1]}
  status=0
  wait "$app" || status=$?
  exit "$status"
fi

# ---- the demonstration: real clicks and keys at the controls' known places -------------------

shots=$run/shots
labels=()
count=0
shot() {
  local file
  count=$((count + 1))
  file=$shots/$(printf %02d $count)-$1.png
  import -window root "$file"
  labels+=(-label "$2" "$file")
}
# The top-level X window with this exact title, if one is shown.
window_of() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
shown() { [ -n "$(window_of "$1")" ]; }
gone() { [ -z "$(window_of "$1")" ]; }
no_error_box() {
  if shown Error; then fail "the program showed an error box"; fi
}
click() {
  xdotool mousemove --sync $((origin_x + $1)) $((origin_y + $2)) click 1
}
# Clicks the button at $1,$2 until the dialog titled $3 is shown: the button stays disabled for a
# moment after a transfer, and a click on the window behind a dialog does nothing.
open_dialog() {
  local clicks tick
  for ((clicks = 0; clicks < 6; clicks++)); do
    click "$1" "$2"
    for ((tick = 0; tick < 50; tick++)); do
      if shown "$3"; then return 0; fi
      sleep 0.1
    done
  done
  fail "clicked six times in vain for the dialog \"$3\""
}
# Fills the file dialog titled $1 with the path $2 and confirms it; a screenshot ($3, $4) first.
answer_dialog() {
  sleep 0.5
  xdotool windowactivate --sync "$(window_of "$1")" >/dev/null 2>&1 || true
  xdotool type --delay 20 "$2"
  sleep 0.3
  shot "$3" "$4"
  xdotool key Return
  wait_for 20 "the dialog \"$1\" to close" gone "$1"
}
commands_seen() { grep -c ' CMD ' "$run/radio.rec" 2>/dev/null || true; }
at_least_commands() { [ "$(commands_seen)" -ge "$1" ]; }
# The paced reply to the last read command has gone out byte by byte: 6 × 1024 writes.
read_replied() { [ "$(grep -c ' TX ' "$run/radio.rec" 2>/dev/null || true)" -ge 6144 ]; }

if $wine; then what="the Windows program under Wine"; else what="the native program"; fi
echo "No display: a short demonstration of $what on a private X server ($DISPLAY)."
start "${launch[@]}" >"$run/program.log" 2>&1
app=${started[-1]}
watched=$app watched_name="the program"

wait_for 60 "the window \"$title\"" shown "$title"
window=$(window_of "$title")
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
geometry=$(xwininfo -id "$window")
origin_x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
origin_y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
[ "$width x $height" = "600 x 400" ] || fail "the window's client area is $width x $height"
sleep 1
shot started "Started"
echo "  started: \"$title\", client area 600 x 400 at $origin_x,$origin_y"

click 550 24
sleep 0.5
shot ports "PORT: the ports found"
xdotool key Down Return
sleep 0.5
no_error_box
shot port "COM1 picked"
echo "  picked COM1"

click 50 25
wait_for 10 "the first command on the line" at_least_commands 1
no_error_box
echo "  Read TRX: running"
wait_for 30 "the read to pass address 300" at_least_commands 300
shot reading-1 "Read TRX: 300 of 1024"
wait_for 30 "the read to pass address 700" at_least_commands 700
shot reading-2 "Read TRX: 700 of 1024"
wait_for 30 "the read's last reply" read_replied
sleep 1
no_error_box
shot read "Read TRX: done"
echo "  Read TRX: all 1024 settings read"

# The name as the program's dialogs take it.
saved=$run/demo.set
if $wine; then saved=$(winepath -w "$saved"); fi

open_dialog 350 25 "Please choose file to save"
answer_dialog "Please choose file to save" "$saved" save-dialog "Save File: the dialog"
no_error_box
wait_for 10 "the saved file" test -s "$run/demo.set"
kill -USR2 "$SIM_PID"
while read -r -t 10 -u "${SIM[0]}" word && [ "$word" != DUMPED ]; do :; done
cmp -s "$run/demo.set" "$run/radio.bin" || fail "$run/demo.set differs from the radio's memory"
shot saved "Save File: done"
echo "  Save File: $run/demo.set, equal to the radio's memory"

open_dialog 250 25 "Please choose file to load"
answer_dialog "Please choose file to load" "$saved" load-dialog "Load File: the dialog"
sleep 0.5
no_error_box
shot loaded "Load File: done"
echo "  Load File: loaded it back"

wmctrl -i -c "$window"
status=0
wait "$app" || status=$?
[ "$status" = 0 ] || fail "the program ended with status $status"
echo "  closed: exit status 0"

montage "${labels[@]}" -tile 3x -geometry 560x420+8+8 -pointsize 20 "$run/demo.png" 2>/dev/null ||
  true
echo "Screenshots: $shots/"
[ -f "$run/demo.png" ] && echo "Contact sheet: $run/demo.png"
echo "Saved settings: $run/demo.set"
