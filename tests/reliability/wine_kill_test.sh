#!/usr/bin/env bash
# A Windows client of the device, killed from the Linux side (kill -9 of its Wine process) while
# it holds the task lock half-way through splitting a block, as the only process of the device:
# the lock's named semaphores die with it, and only the lock's record in the device's file says
# who held it. The next client, another Wine process, must take the lock over, say so, repair the
# heap, and find every heap sound.
#   wine_kill_test.sh HELPER_FOLDER   (WINEPREFIX and WINEDEBUG as the build sets them)
set -euo pipefail
helpers=$1
work=$(mktemp -d)
export ORVI_SYSTEM="winekill$$"
export ORVI_DEBUG="$work/debug.log"
trap 'rm -rf "$work"' EXIT

# A first client starts the device and leaves; the dying one is then the device's only process.
wine "$helpers/reliability_client.exe" boot >/dev/null
ORVI_TEST_STOP_AT=block_split ORVI_TEST_STOP_REPORT="$work/stop" \
  wine "$helpers/reliability_client.exe" boot alloc 5000 0 >"$work/dying.out" &
dying=$!
for _ in $(seq 600); do
  [[ -s "$work/stop" ]] && break
  sleep 0.1
done
if [[ "$(cat "$work/stop" 2>/dev/null)" != "block_split 1 1" ]]; then
  echo "the client never stopped at block_split holding the lock: '$(cat "$work/stop" 2>/dev/null)'"
  kill -9 "$dying" 2>/dev/null || true
  exit 1
fi
kill -9 "$dying"
status=0
wait "$dying" || status=$?
if [[ $status -ne 137 ]]; then
  echo "the client was not killed: exit status $status"
  exit 1
fi

next=$(timeout 60 wine "$helpers/reliability_client.exe" boot alloc 5000 0 free '$' check)
echo "$next"
grep -q "^check sound" <<<"$next" || { echo "the heap check after the recovery failed"; exit 1; }
grep -q "task lock recovered from a dead holder" "$ORVI_DEBUG" ||
  { echo "no recovery line in the debug output"; exit 1; }
# Power cycle: the device is a folder of the prefix's temporary folder.
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/orvi/"$ORVI_SYSTEM"
echo "recovered from a holder killed by the Linux side"
