#!/usr/bin/env bash
# Regenerates the eleven spoken cues in this directory (Debian packages espeak-ng and sox).
# Output: mono, 16-bit signed PCM, 22050 Hz WAV, leading and trailing silence trimmed.
# The results are committed, so a clean clone builds without running this script; on the same
# espeak-ng and sox versions the output is byte for byte the same (sox: -R repeatable, -D no dither).
# Usage: assets/cues/make_cues.sh [OUTPUT_DIR]   (default: the directory of this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make_cues.sh: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name|words-per-minute|text. The per-record cues (upper, lower, firstcha) are spoken fastest:
# a conversion starts one for every record, and each new cue cuts the one before.
cues=(
  "backup|165|Please back up your table"
  "wformat|165|Welcome"
  "exit|165|Goodbye"
  "fie&tab|165|Select a table and a field"
  "table|165|Select a table"
  "field|165|Select a field"
  "upper|240|Upper"
  "lower|240|Lower"
  "firstcha|240|First letter"
  "round|190|Round"
  "roundf|190|Round off"
)
for entry in "${cues[@]}"; do
  IFS='|' read -r name wpm text <<<"$entry"
  espeak-ng -v en-us -s "$wpm" -w "$tmp/raw.wav" -- "$text"
  # Trim silence at both ends (above 0.5% of full scale counts as sound), then a 20 ms fade-out
  # so a cut never clicks; write exactly the format the player's device runs at.
  sox -R -D "$tmp/raw.wav" "$tmp/trimmed.wav" silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse
  sox -R -D "$tmp/trimmed.wav" -r 22050 -c 1 -b 16 -e signed-integer "$out/$name.wav" fade t 0 -0 0.02
  echo "$name.wav: $(soxi -D "$out/$name.wav") s"
done
