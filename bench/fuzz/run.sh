#!/bin/sh
# Builds the fuzz target with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs it on the corpus workbooks.
#   bench/fuzz/run.sh [build-dir] [seconds] [extra libFuzzer options...]
# FUZZ_WORKERS sets the parallel workers (4); NORVELLE_FUZZ_STRICT_RELOAD=1 makes
# a saved workbook that does not load again count as a crash. Findings land in
# <build-dir>/fuzz-artifacts; replay one with <build-dir>/bin/xlsx_workbook_fuzz FILE.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${2:-600}
[ $# -ge 2 ] && shift 2 || shift $#
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DNORVELLE_SANITIZE=ON \
    -DNORVELLE_BUILD_FUZZ=ON -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target xlsx_workbook_fuzz
seeds="$build/fuzz-seeds"
work="$build/fuzz-corpus"
mkdir -p "$seeds" "$work" "$build/fuzz-artifacts"
# Workbooks below 300 KB; the large ones only slow the loop down.
find "$repo/../shared/corpus/xlsx" -type f -size -300k \( -name '*.xlsx' -o -name '*.xlsm' \) \
    -exec cp {} "$seeds/" \; 2>/dev/null || true
# Workbooks with pictures in each form, for the picture reading.
find "$repo/../shared/reference" -type f -size -300k -name '*.xlsx' -exec cp {} "$seeds/" \; 2>/dev/null || true
python3 "$here/make_seeds.py" "$seeds"
workers=${FUZZ_WORKERS:-4}
cd "$build"  # the workers' logs, fuzz-N.log, go here
exec "$build/bin/xlsx_workbook_fuzz" "$work" "$seeds" -dict="$here/xlsx.dict" \
    -max_len=1048576 -timeout=20 -rss_limit_mb=2560 -malloc_limit_mb=1024 \
    -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
    -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 "$@"
