#!/usr/bin/env bash
# Sets the machine up, builds the release preset and runs the demonstration of orvictl.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh
cmake --preset release
cmake --build --preset release
exec build/release/tools/orvictl/orvictl demo "$@"
