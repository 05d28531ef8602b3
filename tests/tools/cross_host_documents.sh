#!/usr/bin/env bash
# One script, two hosts: the scripted device of orvictl's golden files (helpers/orvictl_script_dyn)
# made by a Linux client of libwce_orvi.so and by a Windows client of wce_orvi.dll under Wine gives
# the same `map --json` and `status --json` documents, block for block and source line for source
# line, apart from the field that names the host ("host": "linux" or "win32"); and `orvictl demo`,
# whose clients are processes of each host (fork and exec, CreateProcess), leaves devices with the
# same client totals and as many buffers in each heap, and sound. An image saved on either host
# reads on the other as on its own.
#
#   cross_host_documents.sh LINUX_BUILD ORVICTL_EXE SCRIPT_EXE DLL_FOLDER
#
# LINUX_BUILD is a Linux build of the same sources (the release preset's folder: .ci/run builds it
# before the win32 stage). Runs with the Wine prefix of the win32 build in WINEPREFIX. Each host's
# device lives in its own namespace (/dev/shm, the prefix's %TEMP%), so both carry one name.
set -euo pipefail

linux_build=$1
orvictl_exe=$2
script_exe=$3
dll_folder=$4
linux_orvictl=$linux_build/tools/orvictl/orvictl
linux_script=$linux_build/tests/helpers/orvictl_script_dyn

for program in "$linux_orvictl" "$linux_script"; do
  if [[ ! -x "$program" ]]; then
    echo "FAIL: $program is missing: build the Linux release preset first" \
         "(cmake --preset release && cmake --build --preset release)"
    exit 1
  fi
done

device=cross-host-$$
work=$(mktemp -d)
power_cycle_both() {
  ORVI_SYSTEM=$device "$linux_orvictl" --system "$device" reset >/dev/null 2>&1 || true
  ORVI_SYSTEM=$device wine "$orvictl_exe" --system "$device" reset >/dev/null 2>&1 || true
}
trap 'power_cycle_both; rm -rf "$work"' EXIT
# A device of that name that an earlier run left, whose process id came round again.
power_cycle_both

export ORVI_DEBUG=off
ORVI_SYSTEM=$device "$linux_script" > "$work/linux-script.out"
# The Windows client finds wce_orvi.dll through Wine's search path.
ORVI_SYSTEM=$device WINEPATH="Z:$dll_folder" wine "$script_exe" > "$work/win32-script.out"
if ! cmp -s "$work/linux-script.out" "$work/win32-script.out"; then
  echo "FAIL: the script's buffers lie elsewhere on the two hosts"
  diff -u "$work/linux-script.out" "$work/win32-script.out" || true
  exit 1
fi

failed=0
for command in map status; do
  ORVI_SYSTEM=$device "$linux_orvictl" --system "$device" "$command" --json > "$work/linux-$command.json"
  ORVI_SYSTEM=$device wine "$orvictl_exe" --system "$device" "$command" --json > "$work/win32-$command.json"
  for host in linux win32; do
    if [[ $(grep -c "^  \"host\": \"$host\",\$" "$work/$host-$command.json") != 1 ]]; then
      echo "FAIL: $command --json of the $host device does not name its host \"$host\""
      failed=1
    fi
    sed "/^  \"host\": \"$host\",\$/d" "$work/$host-$command.json" > "$work/$host-$command.without-host.json"
  done
  if diff -u "$work/linux-$command.without-host.json" "$work/win32-$command.without-host.json"; then
    echo "$command --json: the same document on both hosts ($(wc -l < "$work/linux-$command.json") lines) apart from its host"
  else
    echo "FAIL: $command --json differs between the hosts (is the Linux build one of these sources, and up to date?)"
    failed=1
  fi
done
# An image crosses hosts both ways: what one host saved, the other reads with --image as the
# saving host read its own device.
ORVI_SYSTEM=$device "$linux_orvictl" --system "$device" save "$work/linux.img" > /dev/null
ORVI_SYSTEM=$device wine "$orvictl_exe" --system "$device" save "Z:$work/win32.img" > /dev/null
for command in map status; do
  for saved in linux win32; do
    if [[ $saved == linux ]]; then
      reader=(wine "$orvictl_exe" --image "Z:$work/linux.img")
    else
      reader=("$linux_orvictl" --image "$work/win32.img")
    fi
    "${reader[@]}" "$command" --json 2> /dev/null | sed -E '/^  "host": "(linux|win32)",$/d' > "$work/$saved-image-$command.json"
    if diff -u "$work/$saved-$command.without-host.json" "$work/$saved-image-$command.json"; then
      echo "$command --json of the $saved host's image, read on the other host: the same document"
    else
      echo "FAIL: $command --json of the $saved host's image reads otherwise on the other host"
      failed=1
    fi
  done
done
# The demo's workers interleave their blocks as the scheduler lets them, which decides how many
# free blocks lie apart: what it leaves is compared by the per-client report, each heap's
# buffers and the check.
demo_device=cross-host-demo-$$
for host in linux win32; do
  if [[ $host == linux ]]; then
    run=("$linux_orvictl")
    folder=$work
  else
    run=(wine "$orvictl_exe")
    folder=Z:$work
  fi
  ORVI_SYSTEM=$demo_device "${run[@]}" --system "$demo_device" demo --svg "$folder/$host-demo.svg" \
    --debug-log "$folder/$host-demo.log" > "$work/$host-demo.out" || {
    echo "FAIL: the $host demo failed"; cat "$work/$host-demo.out"; failed=1; }
  grep -E '\[ORVI_ID\]|^   slot [0-9] .* blocks: |^   sound$' "$work/$host-demo.out" |
    sed -E 's/ +[0-9]+ blocks: ([0-9]+ buffers?), [0-9]+ free$/: \1/' > "$work/$host-demo.summary" || true
  ORVI_SYSTEM=$demo_device "${run[@]}" --system "$demo_device" reset > /dev/null 2>&1 || true
done
if [[ -s "$work/linux-demo.summary" ]] && diff -u "$work/linux-demo.summary" "$work/win32-demo.summary"; then
  echo "demo: the same client totals, buffers and verdict on both hosts ($(wc -l < "$work/linux-demo.summary") lines)"
else
  echo "FAIL: the demo left different devices on the two hosts"
  failed=1
fi
exit "$failed"
