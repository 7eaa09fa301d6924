#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the full build, then the engine
# again under AddressSanitizer and UndefinedBehaviorSanitizer; the program's tests run a second time
# under ru_RU.UTF-8, the users' locale, where a number written with a decimal comma shows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTEST_DISABLE_STACK_DUMP=1
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
export XDG_RUNTIME_DIR
chmod 700 "$XDG_RUNTIME_DIR"

echo "== format (clang-format, the committed .clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "== build (Release, warnings as errors)"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DKORVATA_WERROR=ON
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
echo "== the program's tests again under ru_RU.UTF-8, the users' locale"
LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8 ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 -L app

echo "== engine under ASan + UBSan"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVATA_SANITIZE=ON -DKORVATA_BUILD_APP=OFF \
  -DKORVATA_BUILD_BENCH=OFF -DKORVATA_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -L engine

echo "== fuzz targets (clang, ASan + UBSan), 20 s each over their corpus"
KORVATA_FUZZ_SEED=1 bash scripts/fuzz.sh 20
