#!/usr/bin/env bash
# Galleries against single addresses: the same pictures as a catalogue of CELLS cells
# holding 1 to 6 addresses each (--several-links all) and as one address per cell, in
# one run, alternating, each run with an empty download cache; a local nginx on
# 127.0.0.1 serves the baseline harness's workload.
#
#   bench/gallery/run.sh          CELLS=300, ROUNDS=3, Release build in build-rel
#
# Prints per run the wall seconds, the pictures placed, the time per picture and the
# requests per distinct address (from nginx's access log), then the medians and their
# ratio. Environment: CELLS (300), ROUNDS (3), PORT (18190), BUILD, BASELINE (the
# harness folder), BENCH_WORK (workloads and results), EXTRA (more cli options).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-rel}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
CELLS=${CELLS:-300}; ROUNDS=${ROUNDS:-3}; PORT=${PORT:-18190}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
PY=/usr/bin/python3
export SERVE_STATE=$WORK/nginx-gallery NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target norvelle-cli > /dev/null
CLI="$BUILD/bin/norvelle-cli"

# 95 % of the workload's entries are ordinary pictures; the cells take 3.4 on average.
N=$(( CELLS * 11 / 3 ))
WL=$WORK/wl_gallery_$N
[ -f "$WL/manifest.json" ] || "$PY" "$BASELINE/make_workload.py" "$WL" --n "$N" --port "$PORT" > /dev/null
BOOKS=$WORK/gallery_books_$CELLS
read -r PICTURES DISTINCT < <("$PY" "$ROOT/bench/gallery/make_gallery.py" "$WL" "$BOOKS" --cells "$CELLS")
RES=$WORK/results/$(date +%Y%m%d_%H%M%S)_gallery
mkdir -p "$RES"

"$BASELINE/serve.sh" start "$WL/www" "$PORT" > /dev/null
trap '"$BASELINE/serve.sh" stop > /dev/null 2>&1 || true' EXIT
cat "$WL"/www/*/* > /dev/null

run() {  # run LABEL BOOK [cli options]: one line of figures
  local label=$1 book=$2; shift 2
  local out=$RES/$label before
  before=$(wc -l < "$SERVE_STATE/access.log")
  local start end
  start=$(date +%s.%N)
  NORVELLE_CACHE_DIR=$RES/cache.$label /usr/bin/time -f "%U %S" -o "$out.time" -- \
    "$CLI" "$book" "$out" "$@" ${EXTRA:-} > "$out.stdout" 2> "$out.stderr" || true
  end=$(date +%s.%N)
  tail -n +$((before + 1)) "$SERVE_STATE/access.log" > "$out.access"
  local placed requests
  placed=$(grep -o '成功处理图片: [0-9]*' "$out.stdout" | grep -o '[0-9]*$' || echo 0)
  requests=$(wc -l < "$out.access")
  "$PY" - "$label" "$start" "$end" "$placed" "$requests" "$DISTINCT" "$out.time" <<'PYEOF' | tee -a "$RES/runs.txt"
import sys
label, start, end, placed, requests, distinct = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
cpu = sum(float(x) for x in open(sys.argv[7]).read().split()[-2:])
wall = end - start
print(f"{label:<12} {wall:8.2f} {placed:7d} {1000 * wall / max(placed, 1):9.2f} {requests / distinct:8.3f} {1000 * cpu / max(placed, 1):9.2f}")
PYEOF
  rm -rf "$out" "$RES/cache.$label"
}

echo "$CELLS cells, $PICTURES pictures, $DISTINCT distinct addresses"
echo "run            wall s  placed  ms/pic  reqs/distinct  CPU ms/pic"
for i in $(seq "$ROUNDS"); do
  if [ $((i % 2)) -eq 1 ]; then
    run "gallery.$i" "$BOOKS/gallery.xlsx" --several-links all
    run "singles.$i" "$BOOKS/singles.xlsx"
  else
    run "singles.$i" "$BOOKS/singles.xlsx"
    run "gallery.$i" "$BOOKS/gallery.xlsx" --several-links all
  fi
done
"$PY" - "$RES/runs.txt" <<'PYEOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = {}
for kind in ("gallery", "singles"):
    r = [x for x in rows if x[0].startswith(kind)]
    med[kind] = (statistics.median(float(x[1]) for x in r), statistics.median(float(x[3]) for x in r),
                 statistics.median(float(x[4]) for x in r), statistics.median(float(x[5]) for x in r))
    print(f"median {kind:<8} wall {med[kind][0]:.2f} s, {med[kind][1]:.2f} ms per picture, "
          f"{med[kind][3]:.2f} CPU ms per picture, {med[kind][2]:.3f} requests per distinct address")
print(f"ratio gallery/singles per picture: wall {med['gallery'][1] / med['singles'][1]:.3f}, "
      f"CPU {med['gallery'][3] / med['singles'][3]:.3f}")
PYEOF
