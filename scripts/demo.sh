#!/usr/bin/env bash
# demo.sh - builds everything, then runs app_kestrel for 8 s with START forced TRUE after 1 s.
#
# Prints each value change with its tick and time, the waveform of the program's BOOLs and a
# summary, and writes kestrel.vcd (open it with: gtkwave kestrel.vcd).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
echo
exec build/plc-host run build/app_kestrel.so --for 8s --force START=TRUE@1s \
  --trace '*,LOOP_COUNTER.CV' --vcd kestrel.vcd
