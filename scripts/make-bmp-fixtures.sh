#!/usr/bin/env bash
# Writes the BMP fixtures in tests/fixtures/bmp with ImageMagick's BMP writers, one file per
# variant. The pictures are 7 x 5 with the colour of pixel (x, y) taken from a small set by
# (x + 7y) mod the set's size, in colours every variant stores exactly.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/bmp"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pam NAME "r g b a" ...: a 7 x 5 RGBA picture from the colour list.
pam() {
    local name=$1
    shift
    local colours=("$@") n=$#
    {
        printf 'P7\nWIDTH 7\nHEIGHT 5\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n'
        for y in 0 1 2 3 4; do
            for x in 0 1 2 3 4 5 6; do
                read -r r g b a <<<"${colours[$(((x + 7 * y) % n))]}"
                printf "\\x$(printf %02x "$r")\\x$(printf %02x "$g")\\x$(printf %02x "$b")\\x$(printf %02x "$a")"
            done
        done
    } >"$work/$name.pam"
}

pam two "0 0 0 255" "255 255 255 255"
pam eight "0 0 0 255" "255 0 0 255" "0 255 0 255" "0 0 255 255" "255 255 0 255" "0 255 255 255" "255 0 255 255" "255 255 255 255"
many=()
for r in 0 128 255; do for g in 0 128 255; do for b in 0 128 255; do many+=("$r $g $b 255"); done; done; done
pam many "${many[@]}"
pam alpha "255 0 0 255" "0 255 0 0" "0 0 255 255" "255 255 255 0" "0 0 0 255" "255 255 0 255"
pam halfalpha "255 0 0 255" "0 255 0 128" "0 0 255 255" "255 255 255 0" "10 20 30 200"

im() { convert "$work/$1.pam" "${@:3}" "$2"; }
im two "BMP3:$out/bmp3_1bit.bmp" -alpha off -type bilevel
im eight "BMP3:$out/bmp3_4bit.bmp" -alpha off -type palette
im many "BMP3:$out/bmp3_8bit.bmp" -alpha off -type palette -compress None
im many "BMP3:$out/bmp3_8bit_rle.bmp" -alpha off -type palette -compress RLE
im eight "BMP3:$out/bmp3_24bit.bmp" -alpha off -type truecolor
im eight "BMP2:$out/bmp2_24bit.bmp" -alpha off -type truecolor
im many "BMP2:$out/bmp2_8bit.bmp" -alpha off -type palette
im eight "BMP:$out/bmp5_rgb555.bmp" -alpha off -define bmp:subtype=RGB555
im alpha "BMP:$out/bmp5_argb1555.bmp" -define bmp:subtype=ARGB1555
im alpha "BMP:$out/bmp5_argb4444.bmp" -define bmp:subtype=ARGB4444
# A 40-byte header without bit fields: the alpha goes into the reserved fourth byte, which
# readers show as opaque.
im halfalpha "BMP3:$out/bmp3_32bit_alpha.bmp" -type truecoloralpha -define bmp3:alpha=true
im halfalpha "BMP:$out/bmp5_32bit_alpha.bmp" -type truecoloralpha
im eight "BMP:$out/bmp5_24bit.bmp" -alpha off -type truecolor
im many "BMP:$out/bmp5_8bit.bmp" -alpha off -type palette -compress None
im eight "BMP:$out/bmp5_rgb565.bmp" -alpha off -define bmp:subtype=RGB565
