#!/usr/bin/env bash
# Redraws icons/quellmark-<size>.png from quellmark.svg at the sizes of the Windows icon, for the
# hicolor theme of the Debian package. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
mkdir -p icons
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --output "icons/quellmark-$size.png" quellmark.svg
done
