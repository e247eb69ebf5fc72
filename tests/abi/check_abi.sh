#!/bin/sh
# The ABI guard of libvexoldap.so.7.
#   check_abi.sh LIBRARY               compare LIBRARY with the baseline
#   check_abi.sh --update LIBRARY      write the baseline from LIBRARY (scripts/abi-baseline)
# The baseline is tests/abi/libvexoldap.abi (abidw's description of every
# exported function and table and of the types they reach) and the package's
# symbols file debian/libvexoldap7.symbols. The check fails on any change
# of an exported function, table or record (removed, retyped, resized,
# reordered) and on an interface that grew without the baseline growing
# with it. LIBRARY must carry debug information (RelWithDebInfo, as
# scripts/test builds it); without it the check is skipped (exit 77).
set -eu
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
baseline=$here/libvexoldap.abi
symbols=$root/debian/libvexoldap7.symbols
regen="scripts/abi-baseline"

update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
[ $# -eq 1 ] || { echo "usage: check_abi.sh [--update] LIBRARY" >&2; exit 2; }
lib=$1
for tool in abidw abidiff readelf nm; do
  command -v "$tool" >/dev/null || { echo "check_abi.sh: $tool is missing (abigail-tools, binutils)" >&2; exit 2; }
done
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "check_abi.sh: $lib has no debug information (build it RelWithDebInfo); ABI check skipped" >&2
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# abidw's view of the exported interface only, without what depends on
# where and how the library was built: no paths of the corpus or the build
# directory, no source locations, no DT_NEEDED list, type ids from hashes.
# The translation units are named by paths that abidw takes from the debug
# information; they are made relative to the checkout.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed \
      --type-id-style hash --exported-interfaces-only "$lib" \
  | sed "s|path='$root/|path='|" > "$tmp/current.abi"

# The exported names as the symbols file lists them (name@version).
nm -D --defined-only --with-symbol-versions "$lib" \
  | awk '$2 ~ /^[TDRBVWA]$/ {print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' \
  | sed 's/@@/@/; s/^\(VEXOLDAP_[0-9]*\)$/\1@\1/' | sort -u > "$tmp/exported"

# compare: 0 equal, 1 additions only, 2 incompatible change; the report in $tmp/report.
compare() {
  set +e
  abidiff --no-added-syms "$baseline" "$tmp/current.abi" > "$tmp/report.incompatible" 2>&1
  rc_changes=$?
  abidiff "$baseline" "$tmp/current.abi" > "$tmp/report" 2>&1
  rc_all=$?
  set -e
  if [ $((rc_changes & 3)) -ne 0 ] || [ $((rc_all & 3)) -ne 0 ]; then
    cat "$tmp/report" >&2; echo "check_abi.sh: abidiff failed" >&2; exit 2
  fi
  if [ "$rc_changes" -ne 0 ]; then cp "$tmp/report.incompatible" "$tmp/report"; return 2; fi
  [ "$rc_all" -eq 0 ] && return 0
  return 1
}

version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$root/debian/changelog")

write_symbols() { # keeps the version each known symbol first appeared in; new ones get $version
  {
    echo "libvexoldap.so.7 libvexoldap7 #MINVER#"
    while read -r sym; do
      known=$(awk -v s="$sym" '$1 == s {print $2; exit}' "$symbols" 2>/dev/null || true)
      echo " $sym ${known:-$version}"
    done < "$tmp/exported"
  } > "$tmp/symbols"
  mv "$tmp/symbols" "$symbols"
}

if [ $update -eq 1 ]; then
  state=0
  [ -f "$baseline" ] && { compare || state=$?; }
  if [ $state -eq 2 ] && [ "${VEXO_ABI_BREAK:-}" != 1 ]; then
    cat "$tmp/report" >&2
    echo "check_abi.sh: the library changed its existing interface incompatibly (above): the baseline is" >&2
    echo "  left as it is. Restore the interface; a deliberate break needs a new SONAME, and then" >&2
    echo "  VEXO_ABI_BREAK=1 $regen" >&2
    exit 1
  fi
  cp "$tmp/current.abi" "$baseline"
  write_symbols
  echo "ABI baseline written: tests/abi/libvexoldap.abi, debian/libvexoldap7.symbols ($(wc -l < "$tmp/exported") symbols)"
  exit 0
fi

[ -f "$baseline" ] || { echo "check_abi.sh: no baseline $baseline: run $regen" >&2; exit 1; }
state=0
compare || state=$?
case $state in
  2)
    cat "$tmp/report" >&2
    echo >&2
    echo "ABI CHECK FAILED: an exported function, table or record of libvexoldap.so.7 changed incompatibly" >&2
    echo "(report above, baseline tests/abi/libvexoldap.abi). Callers built against SONAME 7 would break." >&2
    echo "Restore the interface (add a new call instead of changing one; records keep their fields)." >&2
    echo "Do not just regenerate the baseline: $regen refuses incompatible changes." >&2
    exit 1 ;;
  1)
    cat "$tmp/report" >&2
    echo >&2
    echo "ABI CHECK FAILED: the exported interface grew (above) but the baseline did not." >&2
    echo "Additions are fine: run  $regen  and commit tests/abi/libvexoldap.abi and" >&2
    echo "debian/libvexoldap7.symbols with the change (after a merge conflict in them, take either" >&2
    echo "side and run $regen again)." >&2
    exit 1 ;;
esac
listed=$(sed -n 's/^ \([^ ]*\) .*/\1/p' "$symbols" 2>/dev/null | sort -u)
if [ "$listed" != "$(cat "$tmp/exported")" ]; then
  echo "$listed" | diff -u - "$tmp/exported" >&2 || true
  echo "ABI CHECK FAILED: debian/libvexoldap7.symbols does not list exactly the exported symbols (- listed only," >&2
  echo "+ exported only): run  $regen  and commit the result with the change." >&2
  exit 1
fi
echo "ABI unchanged: $(wc -l < "$tmp/exported") exported symbols match tests/abi/libvexoldap.abi and debian/libvexoldap7.symbols"
