#!/bin/sh
# Installs the built Debian packages into the sandbox's private root (its
# overlays of /usr, /etc and /var/lib, which start as the host's and never
# reach it), builds a C program with the flags pkg-config gives for
# vexoldap, runs it and `vexoldap --version`, and removes the packages
# again: every file they brought is gone and dpkg knows none of them.
#   tests/sandbox/run tests/packaging/install_test.sh DEBDIR
# DEBDIR holds the .deb files of scripts/package.
set -eu
export LC_ALL=C
[ "${VEXO_SANDBOX:-}" = 1 ] || { echo "install_test.sh: run it through tests/sandbox/run (it runs dpkg as root)" >&2; exit 2; }
[ $# -eq 1 ] || { echo "usage: install_test.sh DEBDIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
debdir=$(cd "$1" && pwd)
packages="libvexoldap7 libvexoldap-dev vexoldap vexo-platform-standin vexo-platform-standin-dev"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch

fail() { echo "install_test.sh: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

debs=
for p in $packages; do
  f=$(ls "$debdir"/${p}_*.deb 2>/dev/null | head -n 1)
  [ -n "$f" ] || fail "no ${p}_*.deb in $debdir (run scripts/package)"
  debs="$debs $f"
done

step "the sandbox's root starts without the packages"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    fail "$p is already installed on this root"
  fi
done
for f in $libdir/libvexoldap.so.7 /usr/include/vexoldap.h /usr/bin/vexoldap; do
  [ ! -e "$f" ] || fail "$f exists before the install"
done

step "dpkg -i$debs"
# shellcheck disable=SC2086
dpkg -i $debs || fail "dpkg -i failed"
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" | grep -q 'install ok installed' || fail "$p is not installed"
done
file_list=$(mktemp)
for p in $packages; do dpkg -L "$p"; done | sort -u > "$file_list"
for f in $libdir/libvexoldap.so.7 $libdir/libvexoldap.so $libdir/pkgconfig/vexoldap.pc \
         /usr/include/vexoldap.h /usr/bin/vexoldap /usr/share/man/man1/vexoldap.1.gz \
         /usr/share/bash-completion/completions/vexoldap \
         $libdir/libvexocore.so.7 $libdir/libvexosdk.so.7 $libdir/libvexosystemd.so.7; do
  [ -e "$f" ] || fail "$f is missing after the install"
done
dpkg -S $libdir/libvexocore.so.7 | grep -q '^vexo-platform-standin:' \
  || fail "libvexocore.so.7 does not come from vexo-platform-standin"
if dpkg -L libvexoldap7 | grep -E 'libvexo(core|sdk|systemd)'; then
  fail "the runtime package libvexoldap7 holds platform libraries"
fi

step "a C program built with pkg-config --cflags --libs vexoldap"
flags=$(pkg-config --cflags --libs vexoldap) || fail "pkg-config knows no vexoldap"
echo "pkg-config: $flags"
work=$(mktemp -d)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer" "$here/consumer.c" $flags || fail "the consumer does not build"
used=$(ldd "$work/consumer" | awk '$1 == "libvexoldap.so.7" {print $3}')
[ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$libdir/libvexoldap.so.7")" ] \
  || { ldd "$work/consumer"; fail "the consumer does not use the installed library"; }
"$work/consumer" || fail "the consumer failed"

step "vexoldap --version"
version=$(dpkg-query -W -f='${Version}' vexoldap)
out=$(vexoldap --version) || fail "vexoldap --version failed"
echo "$out"
echo "$out" | grep -q "${version%%-*}" || fail "vexoldap --version does not name version ${version%%-*}"
man -w vexoldap >/dev/null 2>&1 || [ -e /usr/share/man/man1/vexoldap.1.gz ] || fail "no manual page"
bash -c '. /usr/share/bash-completion/completions/vexoldap && complete -p vexoldap' >/dev/null \
  || fail "the bash completion does not register for vexoldap"

step "dpkg --purge"
# shellcheck disable=SC2086
dpkg --purge $packages || fail "dpkg --purge failed"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    fail "$p is still known to dpkg after the purge"
  fi
done
left=
while read -r f; do
  # Directories the root had before (/usr, /usr/lib/...) stay; everything
  # the packages added goes.
  [ -d "$f" ] && continue
  [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done < "$file_list"
[ -z "$left" ] || fail "left behind after the purge:$left"
audit=$(dpkg --audit 2>&1) || true
[ -z "$audit" ] || { echo "$audit"; fail "dpkg --audit complains"; }
rm -rf "$work" "$file_list"
echo "packages installed, used and removed cleanly"
