#!/usr/bin/env bash
# Pages per second of the copy/collate filter at 1, 2, 4 and 8 copies (collated), and the time
# of each job against (copies - 1) x pages duplications of one page measured alone: a ratio near
# 1 means M copies cost M - 1 parses of each page and nothing more.
#   bash bench/colfilt_pages.sh [PAGES] [ELEMENTS_PER_PAGE]   (default 50 400; build folder: $BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
driver="$build/bin/colfilt_bench"
[ -x "$driver" ] || { echo "bench: $driver is missing; build it first (ninja -C $build colfilt_bench)" >&2; exit 1; }
"$driver" "${1:-50}" "${2:-400}"
