#!/usr/bin/env bash
# What a shop's second run costs: norvelle-cli alone against a local nginx,
# counting what the server had to send.
#
#   bench/pipeline/second_run.sh cache      the benchmark catalogue served with RATE (1m):
#                                           ROUNDS pairs of a first run (empty download
#                                           cache) and a second run (the cache the first left)
#   bench/pipeline/second_run.sh repeats    the catalogue with 30 % of its address cells
#                                           repeating earlier addresses (variants.py
#                                           repeats): requests per distinct address
#
# Every run's output is checked by the baseline's report.py. Environment: N (300),
# ROUNDS (3), RATE (1m), BUILD (build tree, default build-bench), BASELINE (the
# harness folder), BENCH_WORK (workloads and results).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
N=${N:-300}; ROUNDS=${ROUNDS:-3}; HEIGHT=100
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
PY=/usr/bin/python3
export SERVE_STATE=$WORK/nginx-second NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target norvelle-cli > /dev/null
CLI="$BUILD/bin/norvelle-cli"

WL=$WORK/wl_$N
[ -f "$WL/manifest.json" ] || "$PY" "$BASELINE/make_workload.py" "$WL" --n "$N" --port 18080 > /dev/null
RES=$WORK/results/$(date +%Y%m%d_%H%M%S)_second_${1:-cache}
mkdir -p "$RES"

serve() {  # serve WORKLOAD_DIR [VAR=VALUE...]
  local wl=$1; shift
  local port
  port=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$wl/manifest.json")
  env "$@" "$BASELINE/serve.sh" start "$wl/www" "$port" > /dev/null
  cat "$wl"/www/*/* > /dev/null
}
trap '"$BASELINE/serve.sh" stop > /dev/null 2>&1 || true' EXIT

run() {  # run WORKLOAD_DIR LABEL CACHE_DIR [cli options]: prints wall seconds; log lines of its requests in LABEL.access
  local wl=$1 label=$2 cache=$3; shift 3
  local out=$RES/$label
  mkdir -p "$out"
  local before
  before=$(wc -l < "$SERVE_STATE/access.log")
  NORVELLE_CACHE_DIR=$cache /usr/bin/time -v -o "$out.time" -- \
    "$CLI" "$wl/workload.xlsx" "$out" --height "$HEIGHT" "$@" > "$out.stdout" 2> "$out.stderr" || true
  tail -n +$((before + 1)) "$SERVE_STATE/access.log" > "$out.access"
  "$PY" "$BASELINE/report.py" check "$wl/manifest.json" "$out" "$HEIGHT" "$out.time" "$label" "$RES/results.jsonl"
  rm -rf "$out"
}

# label wall-seconds rss-MB requests GET-200-body-bytes
row() {
  "$PY" - "$RES/results.jsonl" "$RES/$1.access" "$1" <<'EOF'
import json, re, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
r = [x for x in rows if x["label"] == sys.argv[3]][-1]
reqs = [l for l in open(sys.argv[2])]
body = 0
for l in reqs:
    m = re.search(r'"GET [^"]*" (\d{3}) (\d+) ', l)
    if m and m.group(1) == "200":
        body += int(m.group(2))
print(f"{sys.argv[3]:<10} {r['wall_s']:>7.2f} {r['peak_rss_mb']:>7.0f} {len(reqs):>6} {body / 1e6:>9.1f} "
      f"{'ok' if not r['errors'] else 'FAIL ' + '; '.join(r['errors'][:2])}")
EOF
}

case ${1:-cache} in
cache)
  serve "$WL" RATE="${RATE:-1m}"
  echo "run        wall s  rss MB  reqs  200-body MB  check   (RATE=${RATE:-1m}, N=$N)"
  for i in $(seq "$ROUNDS"); do
    cache=$RES/cache.$i
    run "$WL" "first.$i" "$cache" && row "first.$i"
    run "$WL" "second.$i" "$cache" && row "second.$i"
    rm -rf "$cache"
  done
  "$PY" - "$RES/results.jsonl" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
med = {k: statistics.median(r["wall_s"] for r in rows if r["label"].startswith(k)) for k in ("first", "second")}
print(f"medians: first {med['first']:.2f} s, second {med['second']:.2f} s, {med['first'] / med['second']:.1f}x faster")
EOF
  ;;
repeats)
  REP=$WORK/wl_${N}_repeats
  [ -f "$REP/manifest.json" ] || "$PY" "$ROOT/bench/pipeline/variants.py" repeats "$WL" "$REP" > /dev/null
  serve "$REP"
  echo "run        wall s  rss MB  reqs  200-body MB  check"
  for i in $(seq "$ROUNDS"); do
    run "$REP" "repeats.$i" "$RES/cache.$i" && row "repeats.$i"
    rm -rf "$RES/cache.$i"
  done
  "$PY" - "$REP/manifest.json" "$RES/repeats.1.access" <<'EOF'
import json, re, sys
from collections import Counter
m = json.load(open(sys.argv[1]))
cells = len(m["entries"])
distinct = {e["path"] for e in m["entries"]}
gets = Counter(re.search(r'"GET (\S+)', l).group(1) for l in open(sys.argv[2]) if '"GET ' in l)
heads = sum('"HEAD ' in l for l in open(sys.argv[2]))
more = {p: n for p, n in gets.items() if n > 1}
print(f"{cells} cells, {len(distinct)} distinct addresses: {sum(gets.values())} GET ({len(gets)} addresses), "
      f"{heads} HEAD; addresses asked more than once: {len(more)}")
EOF
  ;;
*) echo "usage: $0 cache|repeats" >&2; exit 2 ;;
esac
