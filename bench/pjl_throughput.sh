#!/usr/bin/env bash
# Throughput of the PJL filter (input spooled to a temporary file, then the envelope and the
# spool to the output, in 64 KiB blocks) against a plain copy of the same bytes through a
# temporary file, in one run, with the ratio and the peak memory; then the peak memory at two
# job sizes, which stays flat.
#   bash bench/pjl_throughput.sh [MEGABYTES]     (default 512; build folder: $BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
driver="$build/bin/pjlfilt_bench"
[ -x "$driver" ] || { echo "bench: $driver is missing; build it first (ninja -C $build pjlfilt_bench)" >&2; exit 1; }
megabytes="${1:-512}"
"$driver" "$megabytes"
echo "--- memory at a quarter of the size:"
"$driver" "$(( megabytes / 4 > 0 ? megabytes / 4 : 1 ))" | grep 'peak'
