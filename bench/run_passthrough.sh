#!/usr/bin/env bash
# Runs the pass-through pipeline (the test pass-through filter on the part loop, then the
# package writer) over generated documents of 100 and 2000 pages and prints pages per second
# and the peak memory of xpspipe.
#   bash bench/run_passthrough.sh [PAGES...]      (build folder: $BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
bin="$build/bin"
pages=("$@")
[ ${#pages[@]} -gt 0 ] || pages=(100 2000)
for f in "$bin/xpspipe" "$bin/test_passfilt.so"; do
  [ -e "$f" ] || { echo "bench: $f is missing; build first (cmake --build $build)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/pipeline.xml" <<'XML'
<pipeline>
  <filter name="passfilt" library="test_passfilt.so" clsid="{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}" input="parts" output="parts"/>
</pipeline>
XML

make_document() {  # PAGES OUTPUT: text with an embedded font, a path and an image on every page
  if [ -f bench/make_document.py ]; then
    python3 bench/make_document.py --pages "$1" "$2"
  else
    python3 tests/support/make_xps.py "$2" --doc letter --pages "$1" --image-per-page --tickets
  fi
}

# Runs a command and prints "<seconds> <peak resident KiB>" of it.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
status = subprocess.run(sys.argv[1:]).returncode
elapsed = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
if status != 0:
    sys.exit("bench: the command failed with status %d" % status)
print("%.3f %d" % (elapsed, peak))
PY
}

printf '%-8s %-14s %10s %12s %14s %12s\n' pages pipeline input-KiB seconds pages/second peak-MiB
for n in "${pages[@]}"; do
  doc="$work/doc-$n.xps"
  make_document "$n" "$doc"
  size=$(( $(stat -c %s "$doc") / 1024 ))
  for pipeline in pass-through built-in; do
    args=()
    [ "$pipeline" = pass-through ] && args=(--pipeline "$work/pipeline.xml")
    read -r secs kib < <(measure "$bin/xpspipe" "${args[@]}" "$doc" -o "$work/out.xps")
    python3 -c "import sys; n,s,k=int(sys.argv[1]),float(sys.argv[2]),int(sys.argv[3]); print('%-8d %-14s %10s %12.2f %14.1f %12.1f' % (n, sys.argv[4], sys.argv[5], s, n / s, k / 1024))" \
      "$n" "$secs" "$kib" "$pipeline" "$size"
    rm -f "$work/out.xps"
  done
done
