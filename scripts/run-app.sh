#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application. Without a
# display the application runs under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
app="build/app/OrvaneTikTok短视频矩阵系统"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting under xvfb-run (screen 1600x1000)."
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$app"
fi
exec "$app"
