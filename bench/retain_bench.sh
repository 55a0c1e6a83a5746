#!/usr/bin/env bash
# retain_bench.sh - the retain benchmark against the build before the writer-thread retain store:
# exports that commit (argument 1; default: main just before it landed) into build-bench-base/,
# builds its seam app_kestrel there, builds this tree's benchmark and runs it with both.
# Further arguments go to the benchmark (e.g. --benchmark_filter=Scan).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-3d7c144}
dir=build-bench-base
rm -rf "$dir"
mkdir -p "$dir/src"
git archive "$base" | tar -x -C "$dir/src"
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir/build" --target app_kestrel_seam
cmake --preset default >/dev/null
cmake --build --preset default --target retain_bench
RETAIN_BENCH_BASE_LIB="$PWD/$dir/build/test/app_kestrel_seam.so" build/bench/retain_bench "${@:2}"
