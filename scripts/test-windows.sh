#!/usr/bin/env bash
# The Windows build: builds LogicProcessor.dll, the recording fakes and the
# core's tests for 64-bit Windows with MinGW-w64, checks the DLL's export
# table, and runs the tests under Wine in a fresh headless prefix made in a
# temporary folder. Fails when anything fails. Packages: scripts/setup.sh.
#   scripts/test-windows.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build/windows}
jobs=$(nproc)

wine64=$(command -v wine64 || true)
[ -n "$wine64" ] || wine64=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump "$wine64" "$wineserver"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "test-windows: $tool is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
done

echo "== Windows build (MinGW-w64): LogicProcessor.dll, fakes, core tests"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLP_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
cmake --build "$build" -j "$jobs"

echo "== LogicProcessor.dll exports exactly the eight functions"
dll="$build/bin/LogicProcessor.dll"
exports=$(x86_64-w64-mingw32-objdump -p "$dll" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort)
expected=$(printf '%s\n' CreateLogicProcessor FeedAlertsTemplates GetAlerterString GetLogicProcessor \
  InitLogicProcessor ProcessEvents ReleaseLogicProcessor ShutDownLogicProcessor | sort)
if [ "$exports" != "$expected" ]; then
  echo "test-windows: the export table of $dll is not the eight functions:" >&2
  echo "$exports" >&2
  exit 1
fi
[ -f "$build/lib/libLogicProcessor.dll.a" ] || { echo "test-windows: no import library" >&2; exit 1; }

echo "== Core tests under Wine"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/lp-wine-XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
timeout 300 "$wine64" wineboot --init >/dev/null 2>&1
"$wineserver" -w
ctest --test-dir "$build" --output-on-failure -j "$jobs"
