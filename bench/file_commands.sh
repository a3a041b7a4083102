#!/usr/bin/env bash
# Whole-process cost of the picture-file commands beside libjpeg-turbo's own tools on the same files, in
# one run: `tovacam encode` against `cjpeg` (4:2:2, quality 65, as the driver encodes) and `tovacam
# decode` against `djpeg -bmp`, on a photo-like 1920x1080 picture. hyperfine times each pair; the ratio
# of CPU time (user + system) is printed at the end with the peak resident size of one run of each.
#
# usage: bench/file_commands.sh [BUILD_DIR]    (default build/release; needs hyperfine, cjpeg, djpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tovacam=$(realpath "$build/tovacam")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A deterministic photo-like picture: smooth light, texture, a disc and a checkered patch.
python3 - "$work/photo.bmp" <<'EOF'
import math, struct, sys
w, h = 1920, 1080
row = w * 3
rows = []
for y in range(h - 1, -1, -1):
    line = bytearray(row)
    fy = y / h
    for x in range(w):
        fx = x / w
        t = 18 * math.sin(x * 0.9) * math.cos(y * 0.7)
        b = 60 + 120 * fy + 30 * math.sin(fx * 9) + t
        g = 90 + 80 * fx + 25 * math.sin((fx + fy) * 14) + t
        r = 140 + 70 * math.cos(fy * 7) - 40 * fx + t
        if (x - w // 3) ** 2 + (y - h // 2) ** 2 < (w // 5) ** 2:
            r, g, b = 230, 40 + 30 * fy, 50
        if x > w * 2 // 3 and (x // 6 + y // 6) & 1:
            r = g = b = 245
        line[3 * x:3 * x + 3] = bytes(max(0, min(255, int(v))) for v in (b, g, r))
    rows.append(bytes(line))
data = b"".join(rows)
header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(header + data)
EOF
cjpeg -quality 65 -sample 2x1 -outfile "$work/photo.jpg" "$work/photo.bmp"

cd "$work"
hyperfine -N --warmup 3 --min-runs 20 --export-json encode.json \
  "$tovacam encode photo.bmp -o ours.jpg" \
  "cjpeg -quality 65 -sample 2x1 -outfile theirs.jpg photo.bmp"
hyperfine -N --warmup 3 --min-runs 20 --export-json decode.json \
  "$tovacam decode photo.jpg -o ours.bmp" \
  "djpeg -bmp -outfile theirs.bmp photo.jpg"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo
for pair in encode decode; do
  python3 - "$pair.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
cpu = [x["user"] + x["system"] for x in r]  # means over the runs, in seconds
wall = [x["median"] for x in r]
print(f"{sys.argv[1][:-5]:7s} tovacam / libjpeg-turbo: cpu {cpu[0] / cpu[1]:.2f} "
      f"({cpu[0] * 1000:.1f} ms / {cpu[1] * 1000:.1f} ms), wall (median) {wall[0] / wall[1]:.2f}")
EOF
done
echo "peak resident KB: tovacam encode $(peak "$tovacam" encode photo.bmp -o ours.jpg)," \
  "cjpeg $(peak cjpeg -quality 65 -sample 2x1 -outfile theirs.jpg photo.bmp)," \
  "tovacam decode $(peak "$tovacam" decode photo.jpg -o ours.bmp)," \
  "djpeg -bmp $(peak djpeg -bmp -outfile theirs.bmp photo.jpg)"
