#!/usr/bin/env bash
# Start-up benchmark: run.sh [build dir] [runs]. Starts the program (as at its first start, with a
# typical settings file and with one of 10^6 recipients) and a bare Qt WebEngine view on
# about:blank in turn on a fresh Xvfb display and prints the time each takes to the window that
# stays, with the ratios of the medians.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-10}
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/bench/startup/startup_bench" --runs "$runs" "$build/src/app/korvata" "$build/bench/startup/bare_webview"
