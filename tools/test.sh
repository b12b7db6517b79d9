#!/usr/bin/env bash
# The whole test suite: installs what is missing (as root), builds, runs every test. A normal user
# runs it once a root has installed the packages; the tests that need root then skip.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}

"$root/tools/install-deps.sh"
"$root/tools/build.sh"
echo "Running the tests in $build/native"
ctest --test-dir "$build/native" -j 2 --output-on-failure --timeout 900
