#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs xpspipe with the built-in pipeline and the
# built-in printer over the sample document and says where the output went.
#   bash scripts/demo.sh [INPUT.xps]     (default: examples/sample.xps; output in out/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${BUILD_DIR:-build}"
input="${1:-examples/sample.xps}"
if [ ! -f "$input" ]; then
  echo "demo: no input document $input" >&2
  exit 1
fi
mkdir -p out
name="$(basename "$input")"
output="out/${name%.*}.prn"
"$build/bin/xpspipe" "$input" -o "$output"
echo "demo: xpspipe read $input and wrote $output ($(stat -c %s "$output") bytes)"
