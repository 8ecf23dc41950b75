#!/usr/bin/env bash
# norvelle-cli against the Python baseline on the shared catalogue workload:
# builds a Release tree, then hands both programs to the baseline's harness,
# which serves the images from a local nginx, times whole processes, checks
# every output (same pictures, same cells, same sizes) and prints medians.
#
#   bench/pipeline/run.sh                    N=300 images, RUNS=3 rounds
#   N=100 RUNS=5 bench/pipeline/run.sh
#   PROFILE_N=30 bench/pipeline/run.sh profile   instruction profile of one smaller run
#
# Environment: N, RUNS, HEIGHT (100), BUILD (build tree, default build-bench in the
# repository), BASELINE (the folder holding the harness, default ../shared/bench
# beside the repository), BENCH_WORK (workloads and results, see the harness).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
export N=${N:-300} RUNS=${RUNS:-3} HEIGHT=${HEIGHT:-100}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target norvelle-cli
CLI="$BUILD/bin/norvelle-cli"

if [ "${1:-}" = profile ]; then
  # One run of a smaller workload under callgrind (sampling counters are not
  # available on every machine); prints the functions with the most instructions.
  PN=${PROFILE_N:-30}
  WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
  WL=$WORK/wl_$PN
  [ -f "$WL/manifest.json" ] || /usr/bin/python3 "$BASELINE/make_workload.py" "$WL" --n "$PN" --port 18090
  PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$WL/manifest.json")
  export SERVE_STATE=$WORK/nginx-profile
  "$BASELINE/serve.sh" start "$WL/www" "$PORT" > /dev/null
  trap '"$BASELINE/serve.sh" stop > /dev/null' EXIT
  OUT=$(mktemp -d)
  valgrind --tool=callgrind --smc-check=all --callgrind-out-file="$OUT/callgrind.out" \
    "$CLI" "$WL/workload.xlsx" "$OUT" --height "$HEIGHT" > /dev/null 2> "$OUT/stderr.txt"
  # The image library's helpers are unnamed in Debian's build: the share per library
  # says more than the function list. --smc-check=all: the library generates vector
  # code at run time, which callgrind otherwise runs stale and crashes on.
  callgrind_annotate "$OUT/callgrind.out" | awk -v total="$(callgrind_annotate "$OUT/callgrind.out" |
      awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1}')" '
    /\[/ { ir = $1; gsub(",", "", ir); if (match($0, /\[[^]]*\]$/)) {
        n = split(substr($0, RSTART + 1, RLENGTH - 2), p, "/"); share[p[n]] += ir } }
    END { for (k in share) printf "%6.2f%%  %s\n", share[k] * 100 / total, k }' | sort -rn | head -15
  echo "-- our own functions, inclusive"
  callgrind_annotate --inclusive=yes "$OUT/callgrind.out" | grep -E 'norvelle::' | head -25
  echo "profile data: $OUT/callgrind.out"
  exit 0
fi

CANDIDATE="$CLI INPUT OUTDIR --height HEIGHT" "$BASELINE/run.sh"
