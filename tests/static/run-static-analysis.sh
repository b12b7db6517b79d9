#!/usr/bin/env bash
# clang-tidy and cppcheck over the project's own C++ with the checked-in configuration; any finding
# fails. Win32 files are analysed as the cross build compiles them, the rest as the native build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
native=${1:?native build dir}
win=${2:?windows build dir}
cd "$root"

mingw_cxx=$(x86_64-w64-mingw32-g++-posix -print-file-name=include/c++)
mingw_args=(--extra-arg=--target=x86_64-w64-mingw32 "--extra-arg=-isystem$mingw_cxx"
            "--extra-arg=-isystem$mingw_cxx/x86_64-w64-mingw32" "--extra-arg=-isystem/usr/x86_64-w64-mingw32/include")

sources_of() { python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' "$1/compile_commands.json"; }
own() { grep -E "^$root/(app|link|settings|tools|tests/e2e)/" | sort -u; }

status=0
echo "clang-tidy (native build)"
sources_of "$native" | own | grep -v '_qt\.cpp$' |
  xargs -r -P 2 -n 4 clang-tidy --quiet -p "$native" 2>/dev/null || status=1
# The analyzer follows QMetaObject::invokeMethod into Qt's header and loses the slot object it
# allocates there, which Qt's library takes over and frees: a report in Qt's code, not ours.
sources_of "$native" | own | grep '_qt\.cpp$' |
  xargs -r -P 2 -n 4 clang-tidy --quiet -p "$native" \
    --checks=-clang-analyzer-cplusplus.NewDeleteLeaks 2>/dev/null || status=1
echo "clang-tidy (Windows build)"
# Only what the native build does not compile already: the Win32 files.
comm -23 <(sources_of "$win" | own) <(sources_of "$native" | own) |
  xargs -r -P 2 -n 4 clang-tidy --quiet -p "$win" "${mingw_args[@]}" 2>/dev/null || status=1

echo "cppcheck"
# Newer cppcheck (2.17 in Debian 13) reports that it bounded its branch analysis as a finding, which
# fails the run: it is a note on the analysis, not on the code.
cppcheck_args=(--quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr -I "$root"
               --enable=warning,performance,portability --suppress=missingIncludeSystem
               --suppress=normalCheckLevelMaxBranches)
win_files=$(git ls-files -- '*_win32.cpp' 'tests/e2e/driver/*.cpp')
cppcheck "${cppcheck_args[@]}" --library=windows -D_WIN32 -DUNICODE $win_files || status=1
# Everything else is built for Linux: the portable core, the Qt and POSIX edges and the tools.
cppcheck "${cppcheck_args[@]}" --library=qt --library=posix \
  $(git ls-files -- 'app/*.cpp' 'link/*.cpp' 'settings/*.cpp' 'tools/trx_sim/*.cpp' \
      'tools/bench/*.cpp' | grep -v '_win32\.cpp$') ||
  status=1

if [ "$status" -eq 0 ]; then echo "static analysis: clean"; fi
exit "$status"
