#!/usr/bin/env bash
# CPU of a connected, idle client over a minute: the home state's timers and
# the traffic meter's 2-second poll, read from /proc/<pid>/stat (user + system
# ticks) around a 60-second window that starts after a short warm-up.
#
#   scripts/bench_idle_cpu.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build-rel (a Release build is the fair one); the
# program is BUILD_DIR/bench/idle_cpu_bench. Prints the share of one core.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-rel}
window=${2:-60}
warmup=3
bench=$build/bench/idle_cpu_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }

log=$(mktemp)
trap 'rm -f "$log"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
VELTO_IDLE_SECONDS=$((window + warmup + 2)) "$bench" --benchmark_filter=BM_ConnectedIdle >"$log.out" 2>"$log" &
pid=$!

# Wait until the client is connected and idle.
for _ in $(seq 1 200); do
  grep -q "idle phase started" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q "idle phase started" "$log" || { echo "the bench never became idle" >&2; exit 1; }
sleep "$warmup"

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(date +%s.%N); c0=$(ticks)
sleep "$window"
t1=$(date +%s.%N); c1=$(ticks)

wait "$pid" || true
pid=
awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN {
  secs = t1 - t0; cpu = c / hz;
  printf "connected and idle: %.2f s CPU over %.1f s = %.3f %% of one core\n", cpu, secs, 100 * cpu / secs }'
echo "(the program's own measurement:)"
grep -E "BM_ConnectedIdle" "$log.out" || true
rm -f "$log.out"
