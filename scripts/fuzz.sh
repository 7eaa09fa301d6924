#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer always
# on) and runs each over its seed corpus and its kept finds: fuzz.sh [seconds per target] [target...]
# New inputs go to a scratch folder, never into the repository; a crash stops with the input's path.
# KORVATA_FUZZ_SEED fixes libFuzzer's seed (the test command uses 1, so that its runs repeat);
# unset, every run explores anew.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVATA_BUILD_FUZZ=ON \
  -DKORVATA_BUILD_APP=OFF -DKORVATA_BUILD_TESTS=OFF -DKORVATA_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target over its corpus and its kept finds; new inputs go to the scratch folder only.
run_one() {
  local name=$1
  local dirs=("$scratch/$name")
  mkdir -p "$scratch/$name" "$scratch/artifacts-$name"
  for d in "fuzz/corpus/$name" "tests/data/regress/$name"; do [ -d "$d" ] && dirs+=("$d"); done
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$name" -max_total_time="$seconds" -seed="${KORVATA_FUZZ_SEED:-0}" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/artifacts-$name/" "${dirs[@]}" >"$scratch/$name.log" 2>&1
}

# As many targets at a time as there are cores.
jobs=$(nproc 2>/dev/null || echo 2)
pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $name for ${seconds} s"
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $name: $(grep -E 'stat::number_of_executed_units' "$scratch/$name.log" | tail -n 1)"
    continue
  fi
  failed=1
  tail -n 60 "$scratch/$name.log"
  for a in "$scratch/artifacts-$name"/*; do
    [ -f "$a" ] || continue
    keep="tests/data/regress/$name/$(basename "$a")"
    mkdir -p "tests/data/regress/$name"
    cp "$a" "$keep"
    echo "fuzz: $name found an input that fails; kept as $keep"
  done
done
exit $failed
