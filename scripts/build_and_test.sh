#!/usr/bin/env bash
# Configures and builds one preset (default: release) and runs its whole test suite, one test
# process per core, each with a time limit. Exits non-zero on any failure, and when no test ran.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

preset=${1:-release}
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j"$(nproc)" --output-on-failure --timeout "${ORVI_TEST_TIMEOUT:-300}"
