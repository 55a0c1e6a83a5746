#!/usr/bin/env bash
# rt_compare.sh - the scan thread's start lateness at 1 ms beside cyclictest's, both at once on
# two CPUs, first real-time (SCHED_FIFO 80), then with the default policy.
# Usage: bench/rt_compare.sh [SECONDS] [RUNTIME_CPU] [CYCLICTEST_CPU]   (default 60 2 3)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
cpu_rt=${2:-2}
cpu_ct=${3:-3}
if ! command -v cyclictest >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 install -y rt-tests >/dev/null
fi
cmake --preset default >/dev/null
cmake --build --preset default --target rt_lateness >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# cyclictest's histogram (1 us bins) to p99 and max, in microseconds.
ct_figures() {
  awk '/^[0-9]/ { n[$1 + 0] = $2; total += $2 }
       /# Max Latencies/ { max = $NF }
       END { s = 0; p50 = -1
             for (i = 0; i <= 100000; i++) { s += n[i]; if (p50 < 0 && s >= total * 0.5) p50 = i
                                             if (s >= total * 0.99) { p99 = i; break } }
             printf "p50 %d us, p99 %d us, max %d us (%d samples)", p50, p99, max, total }' "$1"
}

for prio in 80 0; do
  # The runtime's process (its reader thread) keeps off cyclictest's CPU.
  others=$(awk -v skip="$cpu_ct" 'BEGIN { n = 0 } /^processor/ { if ($3 != skip) list = list (n++ ? "," : "") $3 }
                                  END { print list }' /proc/cpuinfo)
  taskset -c "$others" ./build/bench/rt_lateness "$prio" "$cpu_rt" "$secs" >"$out/rt.txt" 2>&1 &
  rt_pid=$!
  cyclictest -q -p "$prio" -a "$cpu_ct" -t 1 -i 1000 -D "${secs}s" -h 100000 -m >"$out/ct.txt" 2>&1 || true
  wait "$rt_pid" || true
  policy=$([ "$prio" -gt 0 ] && echo "SCHED_FIFO $prio" || echo "SCHED_OTHER")
  echo "== $policy, ${secs} s at 1 ms (runtime on CPU $cpu_rt, cyclictest on CPU $cpu_ct)"
  cat "$out/rt.txt"
  echo "cyclictest: $(ct_figures "$out/ct.txt")"
  rt_p99=$(sed -n 's/.*p99 \([0-9.]*\) us,.*/\1/p' "$out/rt.txt" | head -1)
  ct_p99=$(awk '/^[0-9]/ { n[$1 + 0] = $2; total += $2 } END { need = total * 0.99; s = 0
           for (i = 0; i <= 100000; i++) { s += n[i]; if (s >= need) { print i; exit } } }' "$out/ct.txt")
  if [ -n "$rt_p99" ] && [ -n "$ct_p99" ] && [ "$ct_p99" -gt 0 ]; then
    awk -v a="$rt_p99" -v b="$ct_p99" 'BEGIN { printf "p99 ratio runtime / cyclictest: %.2f\n", a / b }'
  fi
done
