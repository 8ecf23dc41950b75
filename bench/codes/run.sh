#!/usr/bin/env bash
# Pictures by product code against the same pictures fetched by address: for each
# catalogue (KIND x N) norvelle-cli runs ROUNDS times on
#   folder    codes.xlsx --code-column 货号 --image-folder pics
#   template  codes.xlsx --code-column 货号 --url-template http://127.0.0.1:PORT/pics/{货号}.jpg
#   links     links.xlsx (the addresses in the cells), the job as it has always run
# in rotating order, every run with an empty download cache, then the time to index
# a folder of 100,000 files (bench_code_index).
#
#   bench/codes/run.sh [KIND:N ...]     default: thumbs:2000 thumbs:20000 photos:2000
#
# Environment: ROUNDS (3), PORT (18180), BUILD (default build-bench), BASELINE (the
# harness folder, for its nginx), BENCH_WORK (default /tmp/norvelle-bench-codes),
# PICTURE_SIZE (full), JOBS (empty: the default, the number of cores), INDEX_FILES
# (100000; 0 skips the index timing).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18180}
PICTURE_SIZE=${PICTURE_SIZE:-full}
JOBS=${JOBS:-}
INDEX_FILES=${INDEX_FILES:-100000}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench-codes}
export SERVE_STATE=$WORK/nginx NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(thumbs:2000 thumbs:20000 photos:2000)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=ON > /dev/null
cmake --build "$BUILD" --target norvelle-cli bench_code_index > /dev/null
CLI="$BUILD/bin/norvelle-cli"
trap '"$BASELINE/serve.sh" stop > /dev/null 2>&1 || true' EXIT
mkdir -p "$WORK"

median() { sort -n | sed -n "$(( (ROUNDS + 1) / 2 ))p"; }

echo "kind     codes  source    run  wall s  cpu s  rss MB  placed  ms per picture"
for case in "${CASES[@]}"; do
  kind=${case%%:*} n=${case##*:}
  wl=$WORK/wl_${kind}_$n
  distinct=0
  [ "$kind" = photos ] && distinct=200
  [ -f "$wl/links.xlsx" ] ||
    /usr/bin/python3 "$ROOT/bench/codes/make_codes.py" "$wl" --n "$n" --kind "$kind" --port "$PORT" \
      --distinct "$distinct" > /dev/null 2>&1
  "$BASELINE/serve.sh" start "$wl/www" "$PORT" > /dev/null
  cat "$wl"/pics/* > /dev/null  # the same warm page cache for every source
  declare -A WALLS=()
  sources=(folder template links)
  for i in $(seq "$ROUNDS"); do
    for k in 0 1 2; do
      src=${sources[$(( (i + k) % 3 ))]}
      out=$(mktemp -d "$WORK/run.XXXXXX")
      case $src in
        folder) args=("$wl/codes.xlsx" "$out" --code-column 货号 --image-folder "$wl/pics") ;;
        template) args=("$wl/codes.xlsx" "$out" --code-column 货号 --url-template "http://127.0.0.1:$PORT/pics/{货号}.jpg") ;;
        links) args=("$wl/links.xlsx" "$out") ;;
      esac
      NORVELLE_CACHE_DIR=$out/cache /usr/bin/time -f "%e %U %S %M" -o "$out/time" \
        "$CLI" "${args[@]}" --picture-size "$PICTURE_SIZE" ${JOBS:+--jobs "$JOBS"} > "$out/stdout" 2> /dev/null
      read -r wall user sys rss < "$out/time"
      placed=$(sed -n 's/^- 成功处理图片: \([0-9]*\) 张$/\1/p' "$out/stdout")
      awk -v k="$kind" -v n="$n" -v s="$src" -v i="$i" -v w="$wall" -v u="$user" -v y="$sys" -v r="$rss" -v p="$placed" \
        'BEGIN { printf "%-7s %6d  %-8s  %3d  %6.2f  %5.1f  %6.0f  %6d  %8.3f\n", k, n, s, i, w, u + y, r / 1024, p, w * 1000 / n }'
      WALLS[$src]+="$wall "
      rm -rf "$out"
    done
  done
  "$BASELINE/serve.sh" stop > /dev/null
  for src in folder template links; do
    m=$(printf "%s\n" ${WALLS[$src]} | median)
    awk -v k="$kind" -v n="$n" -v s="$src" -v m="$m" \
      'BEGIN { printf "median  %-7s %6d  %-8s  %6.2f s  %.3f ms per picture\n", k, n, s, m, m * 1000 / n }'
  done
done

if [ "$INDEX_FILES" != 0 ]; then
  "$BUILD/bin/bench_code_index" "$INDEX_FILES" "$WORK/index_$INDEX_FILES"
fi
