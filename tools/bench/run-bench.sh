#!/usr/bin/env bash
# The transfer benchmark: builds, then measures the program and its bare references against a
# simulator paced at 9600 baud, the Windows build under Wine and the native Linux build side by
# side. Writes build/bench/results.md and gaps.png.
# Not part of the test command. Takes some 15 minutes; QM_BENCH_RUNS and QM_BENCH_LAUNCHES change
# how many transfer runs and start-up launches it makes on each platform.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QM_BUILD_DIR:-$root/build}

"$root/tools/install-deps.sh"
if ! command -v gnuplot >/dev/null; then
  echo "Installing: gnuplot-nox"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
fi
QM_BUILD_DIR=$build "$root/tools/build.sh"
# The native references are no part of the program's build: made here, beside the release build.
cmake --build "$build/linux" -j "${QM_JOBS:-2}" --target bare_loop_posix bare_window_qt

# The system's Python: the native part reads the program over AT-SPI with its pyatspi.
exec /usr/bin/python3 "$root/tools/bench/bench.py" --build "$build" \
  --runs "${QM_BENCH_RUNS:-3}" --launches "${QM_BENCH_LAUNCHES:-5}" "$@"
