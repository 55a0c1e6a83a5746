#!/usr/bin/env bash
# test-win32.sh - builds the 32-bit Windows DLLs, plc-host.exe and the tests (win32 preset) and
# runs the whole suite under 32-bit Wine. The export test compares with the Linux build, so the
# default preset's libraries are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps-win32.sh
cmake --preset default >/dev/null
cmake --build --preset default
cmake --preset win32
cmake --build --preset win32

export WINEARCH=win32 WINEDEBUG=-all WINEPREFIX="$PWD/build-win32/wine"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "making the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
fi
# A persistent server and one warm-up run: otherwise every test program whose output is a pipe
# waits 2.5 s for a server to start and settle.
wineserver -p </dev/null >/dev/null 2>&1 || true # fails when one is running already: that one serves
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset win32 -j2 "$@"
