#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest, then a
# short run of every fuzz target (a few seconds each, all at once), then the
# Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@")
bash scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-3}"
bash scripts/run-windows-tests.sh
