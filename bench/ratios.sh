#!/usr/bin/env bash
# CPU time (user + sys, from /usr/bin/time) of the pipeline against a yardstick, every figure a
# ratio measured in this run: paired runs (yardstick, subject, yardstick, subject, ...), one
# ratio per pair, then the median and the spread (lowest to highest) of the ratios.
#   yardstick: bench_anchor (the package rewritten with zlib, every page through libxml2's SAX2
#              push parser and back to UTF-8)
#   subjects:  the empty pipeline (package reader and writer), each filter alone, the built-in
#              pipeline, and 4-up (the built-in pipeline with examples/tickets/nup-4.xml)
#   and 4-up against pdftopdf number-up=4 on the same pages converted to PDF by mutool.
#   bash bench/ratios.sh [-r RUNS] [PAGES...]     (default: 5 runs, 1000 pages; build: $BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
bin="$build/bin"
runs=5
if [ "${1:-}" = "-r" ]; then runs="$2"; shift 2; fi
pages=("$@")
[ ${#pages[@]} -gt 0 ] || pages=(1000)
pdftopdf="${PDFTOPDF:-/usr/lib/cups/filter/pdftopdf}"
for f in "$bin/xpspipe" "$bin/bench_anchor" /usr/bin/time; do
  [ -x "$f" ] || { echo "bench: $f is missing (build first: cmake --build $build)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pipeline() {  # NAME FILTER-LINES...: a pipeline configuration with those filters
  local file="$work/$1.xml"; shift
  { echo "<pipeline>"; printf '%s\n' "$@"; echo "</pipeline>"; } > "$file"
  echo "$file"
}
prep='<filter name="prepfilt" library="prepfilt.so" clsid="{144F1BBC-8659-49FF-8837-0E8F552A1484}" input="parts" output="parts"/>'
layout='<filter name="lyrfilt" library="lyrfilt.so" clsid="{BCFA2E57-9C5D-4B4C-9EE7-B0CDA25FE66F}" input="parts" output="parts"/>'
collate='<filter name="colfilt" library="colfilt.so" clsid="{61E6B329-F763-42A2-99AE-F55C284EC03A}" input="parts" output="parts"/>'
pjl='<filter name="pjlfilt" library="pjlfilt.so" clsid="{80E1A2AD-F0EC-4906-9B8C-63C81D9B9A0B}" input="bytes" output="bytes"/>'
empty_p=$(pipeline empty)
prep_p=$(pipeline prep "$prep")
layout_p=$(pipeline layout "$layout")
collate_p=$(pipeline collate "$collate")
pjl_p=$(pipeline pjl "$pjl")

# Runs a command and prints its CPU seconds (user + sys); fails when the command fails.
cpu() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" > /dev/null 2> "$work/stderr" ||
    { echo "bench: failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

# Prints "median spread-low spread-high" of the ratios b/a of paired runs of two commands
# given as the names of shell functions.
paired() {
  local a=$1 b=$2 ratios=() i ta tb
  for ((i = 0; i < runs; i++)); do
    ta=$($a); tb=$($b)
    ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", (a > 0 ? b / a : 0) }')")
  done
  printf '%s\n' "${ratios[@]}" | sort -g | awk '{ r[NR] = $1 } END {
    m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%8.2f %8.2f %8.2f\n", m, r[1], r[NR] }'
}

for n in "${pages[@]}"; do
  doc="$work/doc.xps"
  python3 bench/make_document.py "$doc" --pages "$n"
  anchor() { cpu "$bin/bench_anchor" "$doc" "$work/anchor.xps"; }
  empty() { cpu "$bin/xpspipe" --pipeline "$empty_p" "$doc" -o "$work/out"; }
  prepfilt() { cpu "$bin/xpspipe" --pipeline "$prep_p" "$doc" -o "$work/out"; }
  lyrfilt() { cpu "$bin/xpspipe" --pipeline "$layout_p" "$doc" -o "$work/out"; }
  colfilt() { cpu "$bin/xpspipe" --pipeline "$collate_p" "$doc" -o "$work/out"; }
  pjlfilt() { cpu "$bin/xpspipe" --pipeline "$pjl_p" "$doc" -o "$work/out"; }
  default() { cpu "$bin/xpspipe" "$doc" -o "$work/out"; }
  nup4() { cpu "$bin/xpspipe" --ticket examples/tickets/nup-4.xml "$doc" -o "$work/out"; }
  echo "== $n pages, $runs paired runs: CPU ratio median, lowest, highest"
  printf '%-34s %8s %8s %8s\n' subject median low high
  for s in empty prepfilt lyrfilt colfilt pjlfilt default nup4; do
    printf '%-34s %s\n' "$s / anchor" "$(paired anchor $s)"
  done
  if [ -x "$pdftopdf" ] && command -v mutool > /dev/null; then
    mutool convert -o "$work/doc.pdf" "$doc" 2> /dev/null
    pdfnup4() { cpu "$pdftopdf" 1 bench bench 1 number-up=4 "$work/doc.pdf"; }
    printf '%-34s %s\n' "nup4 / pdftopdf number-up=4" "$(paired pdfnup4 nup4)"
    printf '%-34s %s\n' "pdftopdf number-up=4 / anchor" "$(paired anchor pdfnup4)"
  else
    echo "(no pdftopdf at $pdftopdf or no mutool: the 4-up comparison is left out)"
  fi
done
