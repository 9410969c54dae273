#!/usr/bin/env bash
# Installs the build into a temporary prefix and with DESTDIR, moves the DESTDIR tree elsewhere,
# and runs a job with the installed xpspipe on its built-in defaults while the build tree is out
# of reach; then renders the installed man page.
# Usage: installed_tree.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr >/dev/null
[ -x "$work/prefix/bin/xpspipe" ] || fail "--prefix: no bin/xpspipe"
[ -d "$work/dest/usr" ] || fail "DESTDIR: nothing under DESTDIR/usr"

# The DESTDIR tree, moved away from where it was installed: only relative paths can work.
mv "$work/dest/usr" "$work/moved"
root="$work/moved"
libdir=$(cd "$root" && find lib* -maxdepth 2 -type d -name xpspipe | sort | sed -n 1p)
[ -n "$libdir" ] || fail "no private library folder lib/.../xpspipe"
expected=(
  bin/xpspipe
  "$libdir"/filters/prepfilt.so "$libdir"/filters/lyrfilt.so "$libdir"/filters/colfilt.so
  "$libdir"/filters/pjlfilt.so "$libdir"/filters/zipstore.so
  "$libdir"/libplatform_com.so "$libdir"/libplatform_pipeline.so "$libdir"/libplatform_package.so
  share/xpspipe/pipeline.xml share/xpspipe/printers/default/printer.xml
  share/xpspipe/printers/default/capabilities.xml share/xpspipe/printers/default/default-ticket.xml
  share/man/man1/xpspipe.1)
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "not installed: $f"
done
# Nothing on the system's library path, and no test program or test filter.
[ -z "$(find "$root" -maxdepth 2 -name '*.so*' -path '*/lib/*')" ] || fail "a library directly in lib/"
[ -z "$(find "$root" -name '*test*' -o -name '*bench*')" ] || fail "a test or bench file installed"
[ "$(ls "$root/bin")" = "xpspipe" ] || fail "bin/ holds more than xpspipe: $(ls "$root/bin")"

# Every run path of every installed binary is relative to the binary.
while IFS= read -r elf; do
  runpath=$(readelf -d "$elf" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    case "$entry" in
      '$ORIGIN'|'$ORIGIN/'*) ;;
      *) fail "$elf: run path $entry is not relative to \$ORIGIN" ;;
    esac
  done
done < <(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \))

cp "$source/examples/sample.xps" "$work/sample.xps"
# Runs the installed xpspipe with the build tree hidden (an empty folder mounted over it, where
# the system lets an unprivileged mount namespace be made) and a bare environment; every library
# the loader opens is logged.
hide_build=false
if unshare -rm sh -c "mount -t tmpfs none '$build'" 2>/dev/null; then hide_build=true; fi
run_installed() {
  local command=(env -i PATH=/usr/bin:/bin LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader" "$root/bin/xpspipe" "$@")
  if $hide_build; then
    unshare -rm sh -c "mount -t tmpfs none '$build' && [ -z \"\$(ls -A '$build')\" ] && exec \"\$@\"" sh "${command[@]}"
  else
    "${command[@]}"
  fi
}
run_installed "$work/sample.xps" -o "$work/job.prn" 2>"$work/job.err" || fail "the job failed: $(cat "$work/job.err")"
[ ! -s "$work/job.err" ] || fail "the job said: $(cat "$work/job.err")"
grep -aq '@PJL ENTER LANGUAGE=XPS' "$work/job.prn" || fail "the output is not a PJL job"
loaded=$(cat "$work"/loader.* | sed -n 's/.*calling init: //p')
echo "$loaded" | grep -q "^$root/$libdir/filters/pjlfilt.so$" || fail "pjlfilt.so was not loaded from the installed tree: $loaded"
if echo "$loaded" | grep -q "^$build/"; then fail "loaded from the build tree: $(echo "$loaded" | grep "^$build/")"; fi

# The exit statuses the man page gives.
status=0; run_installed --no-such-option >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "a usage error exits $status, not 2"
status=0; run_installed "$work/none.xps" -o "$work/none.prn" >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "a failed job exits $status, not 1"

# The man page renders, and names every option that --help lists.
command -v man >/dev/null || fail "man is not installed (scripts/setup.sh installs man-db)"
page=$(LC_ALL=C MANWIDTH=200 man -l "$root/share/man/man1/xpspipe.1" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man -l: $(cat "$work/man.err")"
for heading in 'XPSPIPE(1)' NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES; do
  grep -q "^$heading\|^ *$heading" <<<"$page" || fail "the man page has no $heading"
done
help=$("$build/bin/xpspipe" --help)
options=$(grep -oE '^  -[^ ]+(, --[^ ]+)?' <<<"$help" | tr ',' '\n' | tr -d ' ')
[ -n "$options" ] || fail "no options found in --help"
for option in $options; do
  grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$page" || fail "the man page does not name $option"
done
first=$(sed -n 3p <<<"$help")
grep -qF -- "$(echo "$first" | awk '{print $1, $2, $3, $4}')" <<<"$page" || fail "the man page lacks the help's description"
echo "installed tree at $root (build tree hidden: $hide_build): job, libraries and man page fine"
