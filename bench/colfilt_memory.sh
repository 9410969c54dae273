#!/usr/bin/env bash
# Peak memory of xpspipe with the copy/collate filter alone at 1 and at COPIES collated copies,
# with the default memory budget (4 MiB) and with another one, and the ratio of each to 1 copy:
# the pending duplicates of collated copies wait in a temporary file, their content once it has
# waited past a share of the budget, their part objects' state once more parts than a limit are
# in memory.
#   bash bench/colfilt_memory.sh [PAGES] [COPIES] [OTHER_BUDGET_MIB]   (default 2000 8 64; build folder: $BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
bin="$build/bin"
pages="${1:-2000}"
copies="${2:-8}"
small="${3:-64}"
for f in "$bin/xpspipe" "$bin/colfilt.so"; do
  [ -e "$f" ] || { echo "bench: $f is missing; build first (cmake --build $build)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/pipeline.xml" <<'XML'
<pipeline>
  <filter name="colfilt" library="colfilt.so" clsid="{61E6B329-F763-42A2-99AE-F55C284EC03A}" input="parts" output="parts"/>
</pipeline>
XML
ticket() {  # COPIES OUTPUT
  sed "s/>3</>$1</" examples/tickets/copies-3-collated.xml > "$2"
}
python3 bench/make_document.py "$work/in.xps" --pages "$pages"
ticket 1 "$work/one.xml"
ticket "$copies" "$work/many.xml"
run() {  # LABEL TICKET [OPTIONS...]: prints the line, leaves the peak in KiB in $work/peak
  local label="$1" t="$2"
  shift 2
  /usr/bin/time -o "$work/time" -f "%M %e" "$bin/xpspipe" "$@" --pipeline "$work/pipeline.xml" \
    --ticket "$t" "$work/in.xps" -o "$work/out.xps"
  read -r peak secs < "$work/time"
  echo "$peak" > "$work/peak"
  if [ -n "${one:-}" ]; then
    awk -v l="$label" -v p="$peak" -v s="$secs" -v o="$one" 'BEGIN { printf "%s: peak %d KiB, %s s, %.2fx 1 copy\n", l, p, s, p / o }'
  else
    echo "$label: peak $peak KiB, $secs s"
  fi
}
one=
run "1 copy, $pages pages" "$work/one.xml"
one=$(cat "$work/peak")
run "$copies collated copies, default budget" "$work/many.xml"
run "$copies collated copies, --memory-budget $small" "$work/many.xml" --memory-budget "$small"
