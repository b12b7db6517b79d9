#!/usr/bin/env bash
# Builds everything: the Windows program and driver (cross), the fuzz targets, the Linux program
# as users get it with its Debian package, and the native tests with the simulator.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
jobs=${QM_JOBS:-2}

echo "Building the Windows program in $build/win"
cmake -S "$root" -B "$build/win" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build/win" -j "$jobs"

echo "Building the fuzz targets in $build/fuzz"
CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build/fuzz" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build/fuzz" -j "$jobs"

echo "Building the Linux program and its Debian package in $build/linux"
cmake -S "$root" -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DQUELLMARK_TESTS=OFF >/dev/null
cmake --build "$build/linux" -j "$jobs" --target package

echo "Building the tests and the simulator in $build/native"
cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Debug \
  -DQUELLMARK_WIN_BUILD_DIR="$build/win" -DQUELLMARK_FUZZ_BUILD_DIR="$build/fuzz" \
  -DQUELLMARK_LINUX_BUILD_DIR="$build/linux" >/dev/null
cmake --build "$build/native" -j "$jobs"
