#!/usr/bin/env bash
# Installs what building and running the program needs, builds Korvata and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DKORVATA_BUILD_TESTS=OFF -DKORVATA_BUILD_BENCH=OFF
# The letter editor's browser refuses to start as root inside its sandbox.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR=$(mktemp -d)
  chmod 700 "$XDG_RUNTIME_DIR"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Korvata: no display; starting it under a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1024x768x24" build/src/app/korvata
fi
exec build/src/app/korvata
