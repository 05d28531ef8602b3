#!/usr/bin/env bash
# The Win32 DLL under Wine beside the Linux library, in one run and on one machine, each figure
# a ratio of two measured in the same minutes:
#   churn        the steady churn pair through wce_orvi.dll and through libwce_orvi.so (three
#                times each in turn, medians)
#   lock         one uncontended lock + release of the task lock on each host
#   share        1 and 8 processes churning on HEAP1 at once for SECONDS: the aggregate against
#                one process, and the fewest pairs of a process against the most; once with the
#                clock read every 64 pairs, once after every pair as bench/contention_bench.cpp
#                reads it (which costs more under Wine than on Linux)
#   suspended    the CPU time of a waiter behind a holder that keeps the lock for 2 s without
#                running, as a share of one core
#   bench/hosts/compare_hosts.sh [PAIRS] [SECONDS]   (after building the presets release and win32)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
pairs=${1:-200000}
seconds=${2:-2}
linux=build/release/bench/hosts
win32=build/win32/bench/hosts
export WINEDEBUG=-all WINEPREFIX="$PWD/build/win32/wineprefix" WINEPATH="Z:$PWD/build/win32/src"
export ORVI_DEBUG=off
# A device of this run's own, power-cycled before every measure and at the end.
export ORVI_SYSTEM="hostbench$$"
work=$(mktemp -d)
fresh() {
  rm -f /dev/shm/orvi."$ORVI_SYSTEM".*
  rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/orvi/"$ORVI_SYSTEM"
}
trap 'fresh; rm -rf "$work"' EXIT
field() { awk -v f="$1" '{ for (i = 1; i <= NF; ++i) if ($i == f) print $(i + 1) }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
linux_run() { "$linux/$1" "${@:2}"; }
win32_run() { wine "$win32/$1.exe" "${@:2}"; }

runs=()
for _ in 1 2 3; do
  fresh; runs+=("linux $(linux_run orvi_host_bench "$pairs")")
  fresh; runs+=("win32 $(win32_run orvi_host_bench "$pairs")")
  fresh; runs+=("linux $(linux_run orvi_host_lock_bench lock)")
  fresh; runs+=("win32 $(win32_run orvi_host_lock_bench lock)")
done
printf '%s\n' "${runs[@]}"
of() { printf '%s\n' "${runs[@]}" | grep "^$1 " | field "$2" | median; }
linux_churn=$(of linux churn) win32_churn=$(of win32 churn)
linux_lock=$(of linux lock) win32_lock=$(of win32 lock)

# share HOST N [timed]: N processes churning at once, one client id of HEAP1 each; "AGGREGATE
# FEWEST MOST" in pairs per second.
ids=(0 1 4 5 6 7 8 13)
share() {
  local host=$1 processes=$2 timed=${3:-} pids=() outputs=()
  fresh
  rm -f "$work"/ready.* "$work/go"
  "${host}_run" orvi_host_bench >/dev/null 1  # starts the device
  for ((p = 0; p < processes; ++p)); do
    outputs+=("$work/share.$p")
    "${host}_run" orvi_host_bench share "${ids[p]}" $((seconds * 1000)) "$work/ready" "$work/go" \
      $timed >"$work/share.$p" &
    pids+=($!)
  done
  local ready=0 looks=0
  until ((ready >= processes)); do
    sleep 0.05
    ready=$(find "$work" -name 'ready.*' | wc -l)
    if ((++looks > 1200)); then
      echo "compare_hosts: only $ready of $processes $host processes got ready in 60 s" >&2
      kill "${pids[@]}" 2>/dev/null
      exit 1
    fi
  done
  touch "$work/go"
  wait "${pids[@]}"
  cat "${outputs[@]}" | field pairs | awk -v s="$seconds" '
    { total += $1; if (NR == 1 || $1 < low) low = $1; if ($1 > high) high = $1 }
    END { printf "%.0f %.0f %.0f\n", total / s, low / s, high / s }'
}
share_lines=()
for timed in "" timed; do
  read -r l1 _ _ < <(share linux 1 $timed)
  read -r l8 llo lhi < <(share linux 8 $timed)
  read -r w1 _ _ < <(share win32 1 $timed)
  read -r w8 wlo whi < <(share win32 8 $timed)
  share_lines+=("$(awk -v t="${timed:-untimed}" -v l1="$l1" -v l8="$l8" -v llo="$llo" -v lhi="$lhi" \
      -v w1="$w1" -v w8="$w8" -v wlo="$wlo" -v whi="$whi" 'BEGIN {
    printf "summary share %s: linux 1 process %.0f pairs/s, 8 processes %.0f (%.2fx), fewest/most %.2f; ", t, l1, l8, l8 / l1, llo / lhi
    printf "win32 1 process %.0f pairs/s, 8 processes %.0f (%.2fx, target >= 0.5), fewest/most %.2f (target >= 0.5)\n", w1, w8, w8 / w1, wlo / whi
  }')")
done

# suspended HOST: "WAITED_MS CPU_MS" of a waiter behind a holder that sleeps 2 s under the lock.
suspended() {
  local host=$1
  fresh
  rm -f "$work/held"
  "${host}_run" orvi_host_lock_bench hold 2000 "$work/held" &
  local holder=$!
  until [[ -s "$work/held" ]]; do sleep 0.01; done
  "${host}_run" orvi_host_lock_bench wait | awk '{ print $2, $4 }'
  wait "$holder"
}
read -r linux_waited linux_cpu < <(suspended linux)
read -r win32_waited win32_cpu < <(suspended win32)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${share_lines[@]}"
awk -v lc="$linux_churn" -v wc="$win32_churn" -v ll="$linux_lock" -v wl="$win32_lock" \
    -v lw="$linux_waited" -v lcpu="$linux_cpu" -v ww="$win32_waited" -v wcpu="$win32_cpu" 'BEGIN {
  printf "summary churn: linux .so %.1f ns/pair, win32 dll under wine %.1f ns/pair, ratio win32/linux %.2f (target <= 2)\n", lc, wc, wc / lc
  printf "summary lock+unlock: linux %.1f ns, win32 under wine %.1f ns, ratio win32/linux %.2f (target <= 3)\n", ll, wl, wl / ll
  printf "summary suspended holder: linux waiter %.1f%% of a core over %.0f ms, win32 waiter %.1f%% of a core over %.0f ms (target <= 5%%)\n", 100 * lcpu / lw, lw, 100 * wcpu / ww, ww
}'
