#!/usr/bin/env bash
# Remakes the committed icon files in icons/ from the one drawing icons/icon.svg.
# Run it after changing the drawing; the build only uses the results.
# Needs rsvg-convert, icotool and png2icns (scripts/install-deps.sh --icons).
set -euo pipefail
cd "$(dirname "$0")/../icons"

for tool in rsvg-convert icotool png2icns; do
  command -v "$tool" >/dev/null || { echo "make-icons: $tool is missing (scripts/install-deps.sh --icons)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for size in 16 24 32 48 64 128 256 512 1024; do
  rsvg-convert --width "$size" --height "$size" --format png icon.svg --output "$work/$size.png"
done

# PNG sizes for the packages (hicolor theme sizes) and the window icon (16x16, RGBA).
for size in 16 32 48 64 128; do
  cp "$work/$size.png" "${size}x${size}.png"
done
cp "$work/256.png" "128x128@2x.png"

# Windows: classic bitmaps up to 64, the 256 entry stored as PNG.
icotool --create --output icon.ico "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" \
  "$work/64.png" --raw="$work/256.png"

# macOS: the sizes the icns format has a slot for.
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" \
  "$work/512.png" "$work/1024.png" >/dev/null

echo "icons/ remade from icon.svg"
