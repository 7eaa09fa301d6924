#!/usr/bin/env bash
# Runs the whole test command (scripts/test.sh) on a busy machine: one CPU-bound busy loop per
# core beside it, as on a CI machine that is shared with other work.
#   bash scripts/under-load.sh              every core busy; test.sh runs nproc jobs
#   bash scripts/under-load.sh --cpus 0,1   loops and tests pinned to cores 0 and 1 (nproc gives 2
#                                           there: two loops, test.sh with two jobs)
# The loops are ended by their process ids when the tests end, also when they fail or on Ctrl-C.
# The tests get a temporary directory of their own; anything a test leaves there is listed, and
# the run fails for it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--cpus" ]; then
  cpus=${2:?usage: under-load.sh [--cpus LIST]}
  exec taskset -c "$cpus" bash "$0"
fi
[ $# -eq 0 ] || {
  echo "usage: under-load.sh [--cpus LIST]" >&2
  exit 2
}

loops=()
tmp=""
finish() {
  local rc=$?
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$tmp" ] || rm -rf "$tmp"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cores=$(nproc)
for ((i = 0; i < cores; i++)); do
  bash -c 'while :; do :; done' &
  loops+=($!)
done
echo "== under load: $cores busy loops beside the tests (pids ${loops[*]})"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvata-load-XXXXXX")
start=$SECONDS
TMPDIR=$tmp bash scripts/test.sh
echo "== the test command passed under load in $((SECONDS - start)) s"

left=$(find "$tmp" -mindepth 1 -maxdepth 1)
if [ -n "$left" ]; then
  echo "== left in the temporary directory by the tests:" >&2
  echo "$left" >&2
  exit 1
fi
