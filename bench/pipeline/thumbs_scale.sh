#!/usr/bin/env bash
# Whether the time per link stays flat as the sheet grows: norvelle-cli alone on
# thumbnail catalogues of 2,000 and 20,000 distinct 300x300 JPEGs (variants.py
# thumbs), ROUNDS runs each, every run with an empty download cache. The
# baseline's harness is not used here: its check reads every cell of a
# read-only workbook, which takes longer than the run at 20,000 (jobs.sh thumbs
# has the side-by-side figures at 2,000).
#
#   bench/pipeline/thumbs_scale.sh [N...]      default: 2000 20000
#
# Environment: ROUNDS (3), BUILD (build tree, default build-bench), BASELINE (the
# harness folder, for its server), BENCH_WORK (workloads and results).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
ROUNDS=${ROUNDS:-3}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
export SERVE_STATE=$WORK/nginx-scale NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(2000 20000)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target norvelle-cli > /dev/null
CLI="$BUILD/bin/norvelle-cli"
trap '"$BASELINE/serve.sh" stop > /dev/null 2>&1 || true' EXIT

echo "links   run  wall s  cpu s  rss MB  pictures  ms per link"
declare -A MEDIAN
for n in "${SIZES[@]}"; do
  wl=$WORK/wl_thumbs_$n
  [ -f "$wl/manifest.json" ] ||
    /usr/bin/python3 "$ROOT/bench/pipeline/variants.py" thumbs "$wl" --n "$n" --port $((18300 + n % 89)) > /dev/null
  port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$wl/manifest.json")
  "$BASELINE/serve.sh" start "$wl/www" "$port" > /dev/null
  cat "$wl"/www/*/* > /dev/null
  walls=()
  for i in $(seq "$ROUNDS"); do
    out=$(mktemp -d "$WORK/scale.XXXXXX")
    NORVELLE_CACHE_DIR=$out/cache /usr/bin/time -f "%e %U %S %M" -o "$out/time" \
      "$CLI" "$wl/workload.xlsx" "$out" > /dev/null 2>&1
    read -r wall user sys rss < "$out/time"
    book=$(ls "$out"/workload_*/workload_处理完成_*.xlsx)
    pictures=$(/usr/bin/python3 -c 'import re,sys,zipfile
z = zipfile.ZipFile(sys.argv[1])
print(sum(len(re.findall(rb"<xdr:pic>", z.read(n))) for n in z.namelist() if n.startswith("xl/drawings/drawing")))' "$book")
    awk -v n="$n" -v i="$i" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v p="$pictures" \
      'BEGIN { printf "%6d  %3d  %6.2f  %5.1f  %6.0f  %8d  %8.3f\n", n, i, w, u + s, r / 1024, p, w * 1000 / n }'
    walls+=("$wall")
    rm -rf "$out"
  done
  MEDIAN[$n]=$(printf "%s\n" "${walls[@]}" | sort -n | sed -n "$(((ROUNDS + 1) / 2))p")
  "$BASELINE/serve.sh" stop > /dev/null
done
first=${SIZES[0]}
for n in "${SIZES[@]}"; do
  awk -v n="$n" -v m="${MEDIAN[$n]}" -v f="$first" -v mf="${MEDIAN[$first]}" 'BEGIN {
    printf "median at %d: %.2f s, %.3f ms per link, %.2fx the per-link time at %d\n", n, m, m * 1000 / n, m * f / n / mf, f }'
done
