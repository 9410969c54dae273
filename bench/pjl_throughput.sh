#!/usr/bin/env bash
# Throughput of the PJL filter (input spooled to a temporary file, then the envelope and the
# spool to the output, in 64 KiB blocks) against a plain copy of the same bytes through a
# temporary file. Each run of the driver is one pair (copy, then filter, in one process); the
# script makes RUNS such pairs and prints the median and the spread (lowest to highest) of the
# ratio (PJL rate / copy rate), then the peak memory at two job sizes, which stays flat.
#   bash bench/pjl_throughput.sh [MEGABYTES] [RUNS]   (default 512 5; build folder: $BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
driver="$build/bin/pjlfilt_bench"
[ -x "$driver" ] || { echo "bench: $driver is missing; build it first (ninja -C $build pjlfilt_bench)" >&2; exit 1; }
megabytes="${1:-512}"
runs="${2:-5}"
ratios=()
for ((i = 0; i < runs; i++)); do
  out="$("$driver" "$megabytes")"
  [ "$i" -eq 0 ] && echo "$out" | grep -v '^ratio'
  ratios+=("$(echo "$out" | awk -F': ' '/^ratio/ { print $2 }')")
done
printf '%s\n' "${ratios[@]}" | sort -g | awk -v runs="$runs" '{ r[NR] = $1 } END {
  m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "ratio (PJL / copy) over %d paired runs: median %.2f, lowest %.2f, highest %.2f\n", runs, m, r[1], r[NR] }'
echo "--- memory at a quarter of the size:"
"$driver" "$(( megabytes / 4 > 0 ? megabytes / 4 : 1 ))" | grep 'peak'
