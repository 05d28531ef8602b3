#!/usr/bin/env bash
# The whole kill sweep (tests/reliability/kill_sweep_test.cpp): for each operation of the regions
# that reshapes the memory plan or switches the internal memory, a client killed before the first
# execution of every instruction of the library it runs there, one round each on a fresh device.
# CI's suite runs every other instruction; this runs them all (some 6,000 rounds, a few minutes
# in the release build). Usage: scripts/kill_sweep.sh [PRESET] (default release; built first).
# The device name comes from ORVI_SYSTEM (default "sweep"); each round makes a device of its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

preset=${1:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target kill_sweep_test sweep_client_dyn
ORVI_SYSTEM=${ORVI_SYSTEM:-sweep} ORVI_KILL_SWEEP_STRIDE=1 "build/$preset/tests/kill_sweep_test"
