#!/usr/bin/env bash
# The soak run: 200 transfer jobs back to back in one program instance against an unpaced
# simulator, with the program's handles and memory sampled every 50 jobs: first the native
# program, then the Windows build under Wine; "--platform linux" or "--platform wine" runs one.
# Writes build/soak/soak-<platform>.md. Fails when the native program's open fds or threads grow
# from job 50 on. Not part of the test command; takes some 5 minutes a platform.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
platforms=(linux wine)
if [ "${1:-}" = --platform ]; then
  platforms=("${2:?--platform takes linux or wine}")
  shift 2
fi

"$root/tools/install-deps.sh"
QM_BUILD_DIR=$build "$root/tools/build.sh"
status=0
for platform in "${platforms[@]}"; do
  /usr/bin/python3 "$root/tools/bench/soak.py" --build "$build" --platform "$platform" "$@" ||
    status=1
done
exit $status
