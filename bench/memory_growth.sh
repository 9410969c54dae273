#!/usr/bin/env bash
# Peak memory of the default pipeline over a short and a long document, in alternating runs
# (short, long, short, long, ...): the median of each and their ratio.
#   bash bench/memory_growth.sh [SHORT-PAGES LONG-PAGES [ROUNDS]]   (default 100 20000 3;
#   build folder: $BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${BUILD_DIR:-build}/bin"
short="${1:-100}" long="${2:-20000}" rounds="${3:-3}"
[ -x "$bin/xpspipe" ] || { echo "bench: $bin/xpspipe is missing; build first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 bench/make_document.py --pages "$short" "$work/short.xps"
python3 bench/make_document.py --pages "$long" "$work/long.xps"
peak() {  # DOCUMENT: max RSS of one run in KiB
  /usr/bin/time -f '%M' -o "$work/rss" "$bin/xpspipe" "$1" -o "$work/out.prn" >/dev/null 2>&1
  cat "$work/rss"
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
: > "$work/short.kib"; : > "$work/long.kib"
for _ in $(seq "$rounds"); do
  peak "$work/short.xps" >> "$work/short.kib"
  peak "$work/long.xps" >> "$work/long.kib"
done
s=$(median < "$work/short.kib") l=$(median < "$work/long.kib")
echo "peak KiB at $short pages: $(tr '\n' ' ' < "$work/short.kib")(median $s)"
echo "peak KiB at $long pages: $(tr '\n' ' ' < "$work/long.kib")(median $l)"
awk -v s="$s" -v l="$l" 'BEGIN {printf "ratio %.2f\n", l / s}'
