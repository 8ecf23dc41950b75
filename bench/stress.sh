#!/usr/bin/env bash
# The benchmark catalogue run again and again, to catch what fails once in a hundred runs
# (a crash, a sanitizer report, a picture that differs from the first run's).
#
#   bench/stress.sh MODE [COUNT]
#
#   display   --picture-size display, N=300 (COUNT default 100)
#   full      the default picture size, N=300
#   jobs1     --jobs 1, N=300
#   display1  --picture-size display --jobs 1, N=300
#   thumbs    2,000 distinct 300x300 JPEG thumbnails (variants.py thumbs), default
#
# Every run starts with an empty download cache, against one nginx on 127.0.0.1 started
# for the whole loop. Each run's exit status, time, sanitizer reports and the last lines
# of its standard error are kept in $BENCH_WORK/stress/STAMP_MODE/ (runs.tsv, and
# run.K.tail for a run that failed), its run folder deleted. The pictures of every run
# that completed are compared with the first one's: they must not depend on timing.
#
# Environment:
#   CLI         the command to stress (default: a Release build in BUILD, built here)
#   BUILD       build tree for that default (build-bench)
#   WRAP        words put before the command (valgrind ..., env VAR=...)
#   EXTRA       further arguments for the command
#   N (300), PORT (18080; kept from an existing workload), BASELINE (the harness folder),
#   BENCH_WORK (workloads and results), TAIL (lines of standard error kept, 20).
# Prints one line per failed run and the counts; exits 1 when any run failed.
#
# Under the sanitizers (builds of their own, e.g. build-asan with NORVELLE_SANITIZE=ON,
# build-tsan with -fsanitize=thread), CLI names that build's command and:
#   ASan/UBSan  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=tests/lsan.supp
#   TSan        G_SLICE=always-malloc TSAN_OPTIONS=suppressions=bench/tsan.supp (why: there)
#   glibc       WRAP="env LD_PRELOAD=libc_malloc_debug.so.0 GLIBC_TUNABLES=glibc.malloc.check=3"
#   valgrind    WRAP="valgrind --error-exitcode=99 -q" N=30
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MODE=${1:?usage: bench/stress.sh display|full|jobs1|display1|thumbs [COUNT]}
COUNT=${2:-100}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
N=${N:-300}; PORT=${PORT:-18080}; TAIL=${TAIL:-20}
PY=/usr/bin/python3
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

if [ -z "${CLI:-}" ]; then
  BUILD=${BUILD:-$ROOT/build-bench}
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
    -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF > /dev/null
  cmake --build "$BUILD" --target norvelle-cli > /dev/null
  CLI="$BUILD/bin/norvelle-cli"
fi

args=()
case $MODE in
  display) WL=$WORK/wl_$N; args=(--picture-size display) ;;
  full) WL=$WORK/wl_$N ;;
  jobs1) WL=$WORK/wl_$N; args=(--jobs 1) ;;
  display1) WL=$WORK/wl_$N; args=(--picture-size display --jobs 1) ;;
  thumbs) WL=$WORK/wl_thumbs_2000 ;;
  *) echo "stress.sh: unknown mode '$MODE'" >&2; exit 2 ;;
esac
if [ ! -f "$WL/manifest.json" ]; then
  if [ "$MODE" = thumbs ]; then "$PY" "$ROOT/bench/pipeline/variants.py" thumbs "$WL" --n 2000 --port "$PORT" > /dev/null
  else "$PY" "$BASELINE/make_workload.py" "$WL" --n "$N" --port "$PORT" > /dev/null; fi
fi
PORT=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$WL/manifest.json")

RES=$WORK/stress/$(date +%Y%m%d_%H%M%S)_$MODE
mkdir -p "$RES"
export SERVE_STATE=$RES/nginx
"$BASELINE/serve.sh" start "$WL/www" "$PORT" > "$RES/server.pid"
trap '"$BASELINE/serve.sh" stop > /dev/null; rm -rf "$RES/nginx/access.log"' EXIT
cat "$WL"/www/*/* > /dev/null

read -ra wrap <<< "${WRAP:-}"
read -ra extra <<< "${EXTRA:-}"
printf 'run\tstatus\tseconds\treports\tpictures\n' > "$RES/runs.tsv"
aborts=0 failures=0 reports_total=0 differing=0 reference=""
for i in $(seq "$COUNT"); do
  out=$RES/run.$i
  mkdir -p "$out"
  start=$(date +%s.%N)
  status=0
  NORVELLE_CACHE_DIR=$out.cache XDG_CACHE_HOME=$out.cache \
    "${wrap[@]}" "$CLI" "$WL/workload.xlsx" "$out" --height 100 "${args[@]}" "${extra[@]}" \
    > /dev/null 2> "$out.stderr" || status=$?
  seconds=$(awk "BEGIN{printf \"%.2f\", $(date +%s.%N) - $start}")
  # AddressSanitizer, ThreadSanitizer, UndefinedBehaviorSanitizer, valgrind, glibc's checks
  reports=$(grep -cE '^(==[0-9]+==ERROR|WARNING: ThreadSanitizer|SUMMARY: (Address|Thread|UndefinedBehavior)Sanitizer)|runtime error:|==[0-9]+== (Invalid|Conditional|Use of uninit|Mismatched)|^(malloc|free|double free|corrupted|munmap_chunk)' "$out.stderr" || true)
  pictures=-
  if [ "$status" = 0 ]; then
    pictures=$(find "$out" -path '*/压缩后图片/*' -type f -exec sha256sum {} + | sed 's|  .*/|  |' | sort |
      sha256sum | cut -c1-16)
    [ -n "$reference" ] || reference=$pictures
    [ "$pictures" = "$reference" ] || differing=$((differing + 1))
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$i" "$status" "$seconds" "$reports" "$pictures" >> "$RES/runs.tsv"
  [ "$status" -ge 128 ] && aborts=$((aborts + 1))
  reports_total=$((reports_total + reports))
  if [ "$status" != 0 ] || [ "$reports" != 0 ] || [ "$pictures" != "$reference" ]; then
    failures=$((failures + 1))
    tail -n "$TAIL" "$out.stderr" > "$out.tail"
    echo "run $i: exit $status, $reports reports, pictures $pictures: $(tail -n 1 "$out.stderr")"
  fi
  rm -rf "$out" "$out.cache" "$out.stderr"
done
echo "== $MODE: $COUNT runs, $aborts ended by a signal, $failures failed or differed" \
  "($differing with other pictures than run 1), $reports_total sanitizer/checker reports; $RES"
[ "$failures" = 0 ]
