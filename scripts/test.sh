#!/usr/bin/env bash
# Sets the machine up, builds the release preset and runs the whole test suite. Exits non-zero
# when anything fails, including a run that finds no test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh --browser  # the HTML report's test loads its page in headless Chromium
./scripts/build_and_test.sh release
