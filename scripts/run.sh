#!/usr/bin/env bash
# Installs what is missing, builds Korvata and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DKORVATA_BUILD_TESTS=OFF -DKORVATA_BUILD_BENCH=OFF
if [ -x build/src/app/korvata ]; then
  exec build/src/app/korvata
fi
echo "Korvata: the engine is built; the desktop program is not part of this build yet."
