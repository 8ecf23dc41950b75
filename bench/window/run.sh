#!/usr/bin/env bash
# The window against the command on the thumbnail catalogue (variants.py thumbs,
# distinct 300x300 JPEGs): norvelle-cli, and the window driven by
# norvelle-window-bench on a private Xvfb screen, ROUNDS rounds with the order
# turning each round, every run with an empty download cache. For the window:
# the seconds from the click on 开始 to the completion dialog, the process's peak
# memory, and whether each 3-second screenshot of the screen during the run
# differs from the one before (a process apart takes them, so a window that
# stops drawing shows as equal pictures).
#
#   bench/window/run.sh [N]            N links, default 20000
#
# Environment: ROUNDS (3); BUILD (build tree, default build-bench); BEFORE (the
# bin folder of another build with norvelle-window-bench in it: the window
# before a change, timed in the same rounds); PORT (default 18300 + N % 89);
# SCREEN (default 1280x900); DISPLAY_NUMBER (a free X display, default 140);
# SHOTS (keep the screenshots in BENCH_WORK/shots-*); CONTINUE_ROUNDS (3: rounds
# of 继续, each a window run stopped at half the cells, then passed over again
# with 重试失败项, against norvelle-cli --retry on a copy of the stopped run
# folder); BASELINE (the harness folder, for its server); BENCH_WORK (workloads
# and results).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BASELINE=${BASELINE:-$ROOT/../shared/bench}
ROUNDS=${ROUNDS:-3}
N=${1:-20000}
PORT=${PORT:-$((18300 + N % 89))}
SCREEN=${SCREEN:-1280x900}
DISPLAY_NUMBER=${DISPLAY_NUMBER:-140}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norvelle-bench}
export SERVE_STATE=$WORK/nginx-window NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
mkdir -p "$WORK"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_SANITIZE=OFF \
  -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=ON > /dev/null
cmake --build "$BUILD" --target norvelle-cli norvelle-window-bench > /dev/null
CLI="$BUILD/bin/norvelle-cli"
PROGRAMS=(cli window)
declare -A HARNESS=([window]="$BUILD/bin/norvelle-window-bench")
if [ -n "${BEFORE:-}" ]; then
  PROGRAMS+=(before)
  HARNESS[before]="$BEFORE/norvelle-window-bench"
fi

wl=$WORK/wl_thumbs_$N
[ -f "$wl/manifest.json" ] ||
  /usr/bin/python3 "$ROOT/bench/pipeline/variants.py" thumbs "$wl" --n "$N" --port "$PORT" > /dev/null
port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$wl/manifest.json")

XVFB_PID=
cleanup() {
  "$BASELINE/serve.sh" stop > /dev/null 2>&1 || true
  [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
"$BASELINE/serve.sh" start "$wl/www" "$port" > /dev/null
Xvfb ":$DISPLAY_NUMBER" -screen 0 "${SCREEN}x24" -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
sleep 1
cat "$wl"/www/*/* > /dev/null

pictures() {
  /usr/bin/python3 -c 'import re,sys,zipfile
z = zipfile.ZipFile(sys.argv[1])
print(sum(len(re.findall(rb"<xdr:pic>", z.read(n))) for n in z.namelist() if n.startswith("xl/drawings/drawing")))' "$1"
}

# The screenshots taken between the click and the dialog, and how many equal the one before.
compare_shots() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
from PIL import Image
folder, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
shots = sorted(int(n[:-4]) for n in os.listdir(folder) if n.endswith(".png"))
shots = [s for s in shots if first <= s <= last]
same, previous = 0, None
for s in shots:
    pixels = Image.open(os.path.join(folder, "%d.png" % s)).convert("RGB").tobytes()
    same += previous is not None and pixels == previous
    previous = pixels
print(len(shots), same)
EOF
}

echo "program  round  run s  process s  cpu s  window cpu s  peak MB  pictures  shots  equal to the one before"
declare -A RUNS PEAKS CONTINUES
for round in $(seq "$ROUNDS"); do
  order=("${PROGRAMS[@]:$(( (round - 1) % ${#PROGRAMS[@]} ))}" "${PROGRAMS[@]:0:$(( (round - 1) % ${#PROGRAMS[@]} ))}")
  for program in "${order[@]}"; do
    out=$(mktemp -d "$WORK/window.XXXXXX")
    shots=- same=-
    if [ "$program" = cli ]; then
      NORVELLE_CACHE_DIR=$out/cache /usr/bin/time -f "%e %M %U %S" -o "$out/time" "$CLI" "$wl/workload.xlsx" "$out" > /dev/null 2>&1
      read -r process rss user sys < "$out/time"
      run=$process cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') window_cpu=-
    else
      mkdir -p "$out/home"
      export_env=(HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CONFIG_HOME="$out/home/config"
                  NORVELLE_CACHE_DIR="$out/cache" DISPLAY=":$DISPLAY_NUMBER" QT_QPA_PLATFORM=xcb)
      env "${export_env[@]}" "${HARNESS[$program]}" watch "$out/shots" 3 > /dev/null 2>&1 &
      watcher=$!
      env "${export_env[@]}" /usr/bin/time -f "%e %M" -o "$out/time" "${HARNESS[$program]}" run "$wl/workload.xlsx" "$out" \
        > "$out/report" 2> /dev/null
      kill "$watcher" 2>/dev/null || true
      wait "$watcher" 2>/dev/null || true
      read -r process rss < "$out/time"
      run=$(awk '$1 == "run_s" { print $2 }' "$out/report")
      cpu=$(awk '$1 == "process_cpu_s" { print $2 }' "$out/report")
      window_cpu=$(awk '$1 == "window_cpu_s" { print $2 }' "$out/report")
      read -r shots same < <(compare_shots "$out/shots" "$(awk '$1 == "click_ms" { print $2 }' "$out/report")" \
                                           "$(awk '$1 == "dialog_ms" { print $2 }' "$out/report")")
      [ -z "${SHOTS:-}" ] || cp -r "$out/shots" "$WORK/shots-$program-$round"
    fi
    book=$(ls "$out"/workload_*/workload_处理完成_*.xlsx)
    printf "%-7s  %5d  %5.2f  %9.2f  %5.1f  %12s  %7.0f  %8d  %5s  %s\n" "$program" "$round" "$run" "$process" "$cpu" "$window_cpu" \
      "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$(pictures "$book")" "$shots" "$same"
    RUNS[$program]+="$run "
    PEAKS[$program]+="$(awk -v r="$rss" 'BEGIN { print r / 1024 }') "
    rm -rf "$out"
  done
done

echo
echo "继续: stopped at half the cells, then passed over again"
echo "program  round  stop s  continue s  peak MB  pictures"
for round in $(seq "${CONTINUE_ROUNDS:-3}"); do
  for program in "${PROGRAMS[@]}"; do
    [ "$program" != cli ] || continue
    out=$(mktemp -d "$WORK/window.XXXXXX")
    mkdir -p "$out/home" "$out/run"
    env HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CONFIG_HOME="$out/home/config" \
      NORVELLE_CACHE_DIR="$out/cache" DISPLAY=":$DISPLAY_NUMBER" QT_QPA_PLATFORM=xcb \
      /usr/bin/time -f "%e %M" -o "$out/time" "${HARNESS[$program]}" run "$wl/workload.xlsx" "$out/run" \
      --stop-at-half "$out/copy" > "$out/report" 2> /dev/null || true
    read -r process rss < <(tail -1 "$out/time") || true
    book=$(ls -t "$out"/run/workload_*/workload_处理完成_*.xlsx | head -1)
    stop=$(awk '$1 == "stop_s" { print $2 }' "$out/report")
    continued=$(awk '$1 == "run_s" { print $2 }' "$out/report")
    # "none": the job had ended before the window showed half its cells, so nothing was left to stop.
    printf "%-7s  %5d  %6s  %10s  %7.0f  %8d\n" "$program" "$round" "$stop" "${continued:--}" \
      "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$(pictures "$book")"
    [ -z "$continued" ] || CONTINUES[$program]+="$continued "
    if [ "$program" = window ]; then
      [ -d "$out/copy" ] || { rm -rf "$out"; continue; }
      NORVELLE_CACHE_DIR=$out/cli-cache /usr/bin/time -f "%e %M" -o "$out/time" "$CLI" --retry "$out/copy" > /dev/null 2>&1
      read -r process rss < "$out/time"
      book=$(ls -t "$out"/copy/workload_处理完成_*.xlsx | head -1)
      printf "%-7s  %5d  %6s  %10.2f  %7.0f  %8d\n" "cli" "$round" - "$process" "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" \
        "$(pictures "$book")"
      CONTINUES[cli]+="$process "
    fi
    rm -rf "$out"
  done
done

median() { printf "%s\n" $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cli=$(median "${RUNS[cli]:-}")
for program in "${PROGRAMS[@]}"; do
  [ -n "${RUNS[$program]:-}" ] || continue
  m=$(median "${RUNS[$program]}")
  awk -v p="$program" -v m="$m" -v c="$cli" -v peak="$(median "${PEAKS[$program]}")" 'BEGIN {
    printf "median %-7s %6.2f s  %.2fx the command  peak %4.0f MB\n", p, m, m / c, peak }'
done
cli=$(median "${CONTINUES[cli]:-}")
for program in "${PROGRAMS[@]}"; do
  [ -n "${CONTINUES[$program]:-}" ] || continue
  awk -v p="$program" -v m="$(median "${CONTINUES[$program]}")" -v c="$cli" 'BEGIN {
    printf "median 继续 %-7s %6.2f s  %.2fx the command\n", p, m, m / c }'
done
