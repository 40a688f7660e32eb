#!/usr/bin/env bash
# Usage: check_install.sh <build-dir> <work-dir> <this-dir> <cc> <pkg-config> <python> <python-built>
set -euo pipefail
build=$1 work=$2 here=$3 cc=$4 pkgconfig=$5 python=$6 with_python=$7
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

expect="0.2.1 0 0"
fail() { echo "install: $*" >&2; exit 1; }

# The library carries its soname, and the link name points at it.
soname=$(objdump -p "$prefix/lib/libVexoSdk.so.0.2.1" | awk '/SONAME/ {print $2}')
[ "$soname" = libVexoSdk.so.0 ] || fail "soname is '$soname'"
[ "$(readlink "$prefix/lib/libVexoSdk.so")" = libVexoSdk.so.0 ] || fail "libVexoSdk.so link"

# pkg-config. The program finds the library through the run path given here.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig "$pkgconfig" --define-prefix --cflags --libs vexosdk)
case $flags in *"$prefix"*) ;; *) fail "pkg-config gives '$flags'" ;; esac
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Werror "$here/probe.c" $flags -Wl,-rpath,"$prefix/lib" -o "$work/probe_pkgconfig"
out=$("$work/probe_pkgconfig")
[ "$out" = "$expect" ] || fail "pkg-config program printed '$out'"
# ldd's whole output first: grep -q stopping early would fail the pipe under pipefail.
libs=$(ldd "$work/probe_pkgconfig")
grep -q "$prefix/lib/libVexoSdk.so.0" <<<"$libs" || fail "pkg-config program loads another library"

# find_package(VexoSdk).
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(probe C)
find_package(VexoSdk 0.2 REQUIRED)
add_executable(probe "$here/probe.c")
target_link_libraries(probe PRIVATE VexoSdk::VexoSdk)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/project/build" >/dev/null
out=$("$work/project/build/probe")
[ "$out" = "$expect" ] || fail "find_package program printed '$out'"
libs=$(ldd "$work/project/build/probe")
grep -q "$prefix/lib/libVexoSdk.so.0" <<<"$libs" || fail "find_package program loads another library"

# The Python package, from the prefix alone: its modules find the installed library.
if [ "$with_python" = 1 ]; then
  cd "$work"
  out=$(env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/lib/python3/dist-packages" "$python" -P -c '
import sys, vexosdk.vexo as v
libs = {line.split()[-1] for line in open("/proc/self/maps") if "libVexoSdk" in line}
print(tuple(v.getRuntimeVersion()), v.__file__.startswith(sys.argv[1]), sorted(libs))
v.Device().isOpened()
' "$prefix")
  [ "$out" = "(0, 2, 1) True ['$prefix/lib/libVexoSdk.so.0.2.1']" ] || fail "python printed '$out'"
fi
echo "install: ok"
