#!/usr/bin/env bash
# Generates synthetic Songs folders of 1,000 and 10,000 sets and runs the rescan benchmark on
# each. Usage: bench/rescan/run_rescan_bench.sh [BUILD_DIR] [SCRATCH_DIR]
set -euo pipefail
build=${1:-build}
scratch=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/quarn-songs-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
echo "nproc: $(nproc)"
status=0
for sets in 1000 10000; do
  "$build/bench/rescan/quarn_make_songs" "$scratch/$sets/Songs" "$sets"
  "$build/bench/rescan/quarn_rescan_bench" "$scratch/$sets/Songs" || status=1
  rm -rf "${scratch:?}/$sets"
  echo
done
exit $status
