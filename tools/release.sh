#!/usr/bin/env bash
# Builds the downloads of a release in build/release, each with its SHA-256 sum beside it: the
# Windows ZIP (the exe, the README for Windows users, LICENSE, changelog), the Windows installer
# (the same files, per user, see packaging/windows/quellmark.wxs) and the Debian 12 package. The
# builds start from empty folders and every time stamp is the last commit's, so the same commit
# gives the same bytes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
out=$build/release
work=$build/release-work
jobs=${QM_JOBS:-2}
version=$(sed -n 's/^project(Quellmark VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
zip_name=quellmark-$version-win64
msi_name=quellmark-$version-win64.msi
deb_name=quellmark_${version}_amd64.deb
[[ $version ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }

"$root/tools/install-deps.sh"
# The compilers, linkers, rcc and CPack take their time stamps from here.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C.UTF-8
umask 022

rm -rf "$work" "$out"
mkdir -p "$work" "$out"

cmake -S "$root" -B "$work/win" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$work/win" -j "$jobs" --target quellmark quellmark_msi
cp "$work/win/$msi_name" "$out/"

cmake -S "$root" -B "$work/linux" -DCMAKE_BUILD_TYPE=Release -DQUELLMARK_TESTS=OFF >/dev/null
cmake --build "$work/linux" -j "$jobs" --target package
cp "$work/linux/$deb_name" "$out/"

# Each file under its name in the ZIP; the texts with Windows line ends.
python3 - "$out/$zip_name.zip" "$zip_name" "$SOURCE_DATE_EPOCH" \
  "$work/win/quellmark.exe=quellmark.exe" "$root/packaging/windows/README.txt=README.txt" \
  "$root/LICENSE=LICENSE.txt" "$root/CHANGELOG.md=CHANGELOG.txt" <<'PY'
import sys, time, zipfile
archive, folder, epoch, *files = sys.argv[1:]
stamp = time.gmtime(max(int(epoch), 315532800))[:6]  # a ZIP cannot say anything before 1980
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    for entry in files:
        path, name = entry.rsplit("=", 1)
        info = zipfile.ZipInfo(f"{folder}/{name}", date_time=stamp)
        info.external_attr = 0o644 << 16
        with open(path, "rb") as f:
            data = f.read()
        if name.endswith(".txt"):
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        z.writestr(info, data, zipfile.ZIP_DEFLATED)
PY

cd "$out"
for file in "$zip_name.zip" "$msi_name" "$deb_name"; do
  sha256sum "$file" >"$file.sha256"
  echo "$out/$file"
  cat "$file.sha256"
done
