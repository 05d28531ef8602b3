#!/usr/bin/env bash
# The Win32 build under Wine beside the Linux build, in one run and on one machine: the steady
# churn pair and one uncontended lock+unlock of the task lock (futex word on Linux, named mutex
# on Win32), three times each in turn, and the ratios of the medians.
#   bench/hosts/compare_hosts.sh [PAIRS]   (after building the presets release and win32)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
pairs=${1:-20000}
linux=build/release/bench/hosts/orvi_host_bench
win32=build/win32/bench/hosts/orvi_host_bench.exe
export WINEDEBUG=-all WINEPREFIX="$PWD/build/win32/wineprefix"
# A device of this run's own, power-cycled by the program before and after.
export ORVI_SYSTEM="hostbench$$"
runs_linux=() runs_win32=()
for _ in 1 2 3; do
  runs_linux+=("$("$linux" "$pairs")")
  runs_win32+=("$(wine "$win32" "$((pairs / 10))")")
done
printf '%s\n' "${runs_linux[@]}" "${runs_win32[@]}"
median() { sort -n | sed -n 2p; }
field() { awk -v f="$1" '{ for (i = 1; i <= NF; ++i) if ($i == f) print $(i + 1) }'; }
linux_churn=$(printf '%s\n' "${runs_linux[@]}" | field churn | median)
linux_lock=$(printf '%s\n' "${runs_linux[@]}" | field lock | median)
win32_churn=$(printf '%s\n' "${runs_win32[@]}" | field churn | median)
win32_lock=$(printf '%s\n' "${runs_win32[@]}" | field lock | median)
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v lc="$linux_churn" -v ll="$linux_lock" -v wc="$win32_churn" -v wl="$win32_lock" 'BEGIN {
  printf "summary churn: linux %.1f ns/pair, win32 under wine %.1f ns/pair, ratio win32/linux %.1f\n", lc, wc, wc / lc
  printf "summary lock+unlock: linux %.1f ns, win32 named mutex under wine %.1f ns, ratio win32/linux %.0f\n", ll, wl, wl / ll
  printf "summary win32: one lock+unlock is %.0f%% of a churn pair\n", 100 * wl / wc
}'
