#!/bin/sh
# Compares the dynamic symbols a library exports with the names its header
# declares with VEXOLDAP_API. Usage: check_exports.sh LIBRARY HEADER
set -eu
lib=$1 header=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Declared: the identifier before "(" (functions) or before "[" / ";" (tables).
grep -v "^#" "$header" | sed -n 's/.*VEXOLDAP_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) *(.*/\1/p; s/.*extern VEXOLDAP_API[^[;]* \**\([A-Za-z_][A-Za-z0-9_]*\) *[[;].*/\1/p' \
  | sort -u > "$tmp/declared"
nm -D --defined-only "$lib" | awk '$2 ~ /^[TDRBVW]$/ {print $3}' | sed 's/@.*//' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u > "$tmp/exported"
if ! diff -u "$tmp/declared" "$tmp/exported"; then
  echo "exported symbols differ from the header's declarations (- declared only, + exported only)" >&2
  exit 1
fi
echo "$(wc -l < "$tmp/exported") symbols exported, all declared"
