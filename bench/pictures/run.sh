#!/usr/bin/env bash
# norvelle-cli export and convert, timed as whole processes with their peak
# memory, on the benchmark catalogue's output workbook (291 pictures, in each of
# the three placements) and on a 20,000-picture workbook (the thumbnail
# catalogue's output). Beside each, in the same round, the floor of the same
# work done by the plainest tool: unzip of the media parts for an export, a
# Python zipfile copy of every entry for a conversion.
#
#   bench/pictures/run.sh             ROUNDS=3 rounds, medians
#
# Environment: ROUNDS (3), PORT (the local nginx's port, 18170), BUILD (build
# tree, default build-bench), BASELINE (the harness folder, for its workload
# maker and server), BENCH_WORK (workloads and results).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18170}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
export SERVE_STATE=$WORK/nginx-pictures NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
mkdir -p "$WORK/pictures"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target norvelle-cli > /dev/null
CLI="$BUILD/bin/norvelle-cli"
trap '"$BASELINE/serve.sh" stop > /dev/null 2>&1 || true' EXIT

# The main job's output on a workload, once: BOOK <- WORKLOAD PLACEMENT.
make_book() {
  local book=$1 wl=$2 placement=$3
  [ -f "$book" ] && return 0
  local out; out=$(mktemp -d "$WORK/pictures/make.XXXXXX")
  NORVELLE_CACHE_DIR=$out/cache "$CLI" "$wl/workload.xlsx" "$out" --placement "$placement" > /dev/null 2>&1
  mv "$(ls "$out"/workload_*/workload_处理完成_*.xlsx)" "$book"
  rm -rf "$out"
}

wl=$WORK/wl_300
[ -f "$wl/manifest.json" ] || /usr/bin/python3 "$BASELINE/make_workload.py" "$wl" --n 300 --port "$PORT" > /dev/null
thumbs=$WORK/wl_thumbs_20000_$PORT
[ -f "$thumbs/manifest.json" ] ||
  /usr/bin/python3 "$ROOT/bench/pipeline/variants.py" thumbs "$thumbs" --n 20000 --port "$PORT" > /dev/null
for source in "$wl" "$thumbs"; do
  port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$source/manifest.json")
  "$BASELINE/serve.sh" start "$source/www" "$port" > /dev/null
  if [ "$source" = "$wl" ]; then
    for p in floating excel-cell wps-cell; do make_book "$WORK/pictures/catalogue-$p.xlsx" "$wl" "$p"; done
  else
    make_book "$WORK/pictures/thumbs20000-floating.xlsx" "$thumbs" floating
    make_book "$WORK/pictures/thumbs20000-wps-cell.xlsx" "$thumbs" wps-cell
  fi
  "$BASELINE/serve.sh" stop > /dev/null
done

# One timed process: prints "wall cpu rss_mb".
timed() {
  local t; t=$(mktemp "$WORK/pictures/time.XXXXXX")
  /usr/bin/time -f "%e %U %S %M" -o "$t" "$@" > /dev/null 2>&1
  awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$t"
  rm -f "$t"
}
median() { sort -n | sed -n "$(((ROUNDS + 1) / 2))p"; }

COPY_PACKAGE=$WORK/pictures/copy_package.py
cat > "$COPY_PACKAGE" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as dst:
    for info in src.infolist():
        dst.writestr(info, src.read(info.filename))
PY

printf "%-28s %-22s %8s %7s %7s | %-18s %8s %7s\n" workbook job "wall s" "cpu s" "rss MB" floor "wall s" "rss MB"
run_case() {
  local book=$1 job=$2 arg=$3
  local ours=() floor=() rss=() floor_rss=() cpu=()
  for i in $(seq "$ROUNDS"); do
    local out; out=$(mktemp -d "$WORK/pictures/run.XXXXXX")
    local a b
    if [ "$job" = export ]; then
      a=$(timed "$CLI" export "$book" "$out/ours")
      b=$(timed unzip -q -o "$book" 'xl/media/*' -d "$out/floor")
      files=$(find "$out/ours" -type f ! -name '图片清单.csv' | wc -l)
    else
      a=$(timed "$CLI" convert "$book" "$out/ours" --placement "$arg")
      b=$(timed /usr/bin/python3 "$COPY_PACKAGE" "$book" "$out/floor.xlsx")
      files=$(ls "$out"/ours/*/*.xlsx | wc -l)
    fi
    read -r w c r <<< "$a"; ours+=("$w"); cpu+=("$c"); rss+=("$r")
    read -r w c r <<< "$b"; floor+=("$w"); floor_rss+=("$r")
    rm -rf "$out"
  done
  printf "%-28s %-22s %8s %7s %7s | %-18s %8s %7s   (%s files)\n" "$(basename "$book")" "$job $arg" \
    "$(printf "%s\n" "${ours[@]}" | median)" "$(printf "%s\n" "${cpu[@]}" | median)" \
    "$(printf "%s\n" "${rss[@]}" | median)" "$([ "$job" = export ] && echo "unzip media" || echo "zipfile copy")" \
    "$(printf "%s\n" "${floor[@]}" | median)" "$(printf "%s\n" "${floor_rss[@]}" | median)" "$files"
}
for p in floating excel-cell wps-cell; do run_case "$WORK/pictures/catalogue-$p.xlsx" export ""; done
run_case "$WORK/pictures/catalogue-floating.xlsx" convert excel-cell
run_case "$WORK/pictures/catalogue-excel-cell.xlsx" convert wps-cell
run_case "$WORK/pictures/catalogue-wps-cell.xlsx" convert floating
run_case "$WORK/pictures/thumbs20000-floating.xlsx" export ""
run_case "$WORK/pictures/thumbs20000-wps-cell.xlsx" export ""
run_case "$WORK/pictures/thumbs20000-floating.xlsx" convert excel-cell
run_case "$WORK/pictures/thumbs20000-wps-cell.xlsx" convert floating
ls -l "$WORK"/pictures/*.xlsx | awk '{ printf "%s %.1f MB\n", $NF, $5 / 1048576 }'
