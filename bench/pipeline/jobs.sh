#!/usr/bin/env bash
# norvelle-cli at full width and one cell at a time against the Python baseline,
# each configuration in its own round of the baseline's harness (medians of RUNS):
#
#   default     --jobs left to its default (the number of cores), N=300
#   jobs1       --jobs 1, N=300
#   display     --picture-size display, N=300
#   display1    the same with --jobs 1
#   pinned      both programs on two cores (taskset -c $CPUS), default
#   pinned1     the same with --jobs 1
#   delay       DELAY_MS=50 on the server, default
#   n1000       N=1000, default
#   thumbs      2,000 distinct 300x300 JPEG thumbnails (variants.py thumbs), default
#
#   bench/pipeline/jobs.sh                 every configuration
#   bench/pipeline/jobs.sh pinned delay    only these (names as above)
#
# Environment: RUNS (3), CPUS (0,1), BUILD (build tree, default build-bench),
# BASELINE (the harness folder), BENCH_WORK (workloads and results).
# Prints one table line per configuration; the harness's own summaries stay in
# $BENCH_WORK/results.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
export RUNS=${RUNS:-3} HEIGHT=${HEIGHT:-100}
export BENCH_WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
CPUS=${CPUS:-0,1}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target norvelle-cli > /dev/null
CLI="$BUILD/bin/norvelle-cli"

# The harness calls its interpreter by one path: a pinned baseline needs a wrapper.
PINNED_PY="$BENCH_WORK/python3-pinned"
mkdir -p "$BENCH_WORK"
printf '#!/bin/sh\nexec taskset -c %s /usr/bin/python3 "$@"\n' "$CPUS" > "$PINNED_PY"
chmod +x "$PINNED_PY"

round() {  # round LABEL N CANDIDATE [VAR=VALUE...]
  local label=$1 n=$2 candidate=$3
  shift 3
  echo "== $label" >&2
  env "$@" N="$n" PORT=$((18100 + n % 97)) CANDIDATE="$candidate" "$BASELINE/run.sh" > "$BENCH_WORK/$label.log" 2>&1
  local summary
  summary=$(ls -td "$BENCH_WORK"/results/*_n"$n" | head -1)/summary.txt
  echo "-- $label (N=$n $*): $candidate"
  cat "$summary"
}

ALL=("$@")
run_if() { local name=$1; shift; if [ ${#ALL[@]} -eq 0 ] || [[ " ${ALL[*]} " == *" $name "* ]]; then "$@"; fi; }

run_if default round default 300 "$CLI INPUT OUTDIR --height HEIGHT"
run_if jobs1 round jobs1 300 "$CLI INPUT OUTDIR --height HEIGHT --jobs 1"
run_if display round display-default 300 "$CLI INPUT OUTDIR --height HEIGHT --picture-size display"
run_if display1 round display-jobs1 300 "$CLI INPUT OUTDIR --height HEIGHT --picture-size display --jobs 1"
run_if pinned round pinned-default 300 "taskset -c $CPUS $CLI INPUT OUTDIR --height HEIGHT" PY="$PINNED_PY"
run_if pinned1 round pinned-jobs1 300 "taskset -c $CPUS $CLI INPUT OUTDIR --height HEIGHT --jobs 1" PY="$PINNED_PY"
run_if delay round delay50-default 300 "$CLI INPUT OUTDIR --height HEIGHT" DELAY_MS=50
run_if n1000 round n1000-default 1000 "$CLI INPUT OUTDIR --height HEIGHT"

thumbs() {  # thumbs N: a thumbnail catalogue of its own, generated once
  local wl=$BENCH_WORK/wl_thumbs_$1
  [ -f "$wl/manifest.json" ] ||
    /usr/bin/python3 "$ROOT/bench/pipeline/variants.py" thumbs "$wl" --n "$1" --port $((18300 + $1 % 89)) > /dev/null
  round "thumbs-$1" "$1" "$CLI INPUT OUTDIR --height HEIGHT" WL="$wl"
}
run_if thumbs thumbs 2000
