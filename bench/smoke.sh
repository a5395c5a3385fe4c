#!/usr/bin/env bash
# bench/smoke.sh [BUILD_DIR]: every benchmark in its smoke mode (small sizes, seconds each) against a
# built release tree, so CI notices a benchmark that no longer builds, crashes or reports a failure.
# Figures printed here are not measurements (tiny inputs, shared machine); bench/RESULTS.md holds those.
# Needs no network and no services: the HTTP benchmark starts its own servers on loopback.
# A bench/ folder that this script does not know is still run: `smoke.sh BUILD_DIR` when it has one,
# else `run.sh --smoke BUILD_DIR`, else every program built for it with --smoke.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
limit=${GW_SMOKE_TIMEOUT:-300}  # seconds for one benchmark
[ -d "$build" ] || { echo "bench smoke: no build directory $build" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=()
ran=0

# step NAME COMMAND...: runs one benchmark with a time limit and records a failure.
step() {
  local name=$1
  shift
  echo "=== $name: $*"
  local t0=$SECONDS
  timeout --kill-after=10 "$limit" "$@"
  local rc=$?
  ran=$((ran + 1))
  if [ $rc -eq 0 ]; then
    echo "--- $name passed ($((SECONDS - t0)) s)"
  else
    [ $rc -eq 124 ] && echo "--- $name timed out after $limit s" >&2
    echo "--- $name FAILED (exit $rc)" >&2
    failed+=("$name")
  fi
}

# need PROGRAM: the path of a benchmark program, or a failure when it was not built.
need() {
  if [ -x "$1" ]; then return 0; fi
  echo "bench smoke: $1 was not built" >&2
  failed+=("$1 (not built)")
  return 1
}

for dir in bench/*/; do
  name=$(basename "$dir")
  [ -f "$dir/CMakeLists.txt" ] || [ -f "$dir/smoke.sh" ] || [ -f "$dir/run.sh" ] || continue
  out="$build/bench/$name"
  case "$name" in
    csv)
      need "$out/csv_read_bench" && step csv "$out/csv_read_bench" --smoke ;;
    transform)
      need "$out/transform_bench" && step transform "$out/transform_bench" --smoke ;;
    xlsx)
      need "$out/xlsx_scan_bench" &&
        step xlsx "$out/xlsx_scan_bench" --rows 20000 --cols 10 --repeat 1 --dir "$tmp" ;;
    workbook)
      need "$out/workbook_load_bench" &&
        step workbook "$out/workbook_load_bench" --rows 20000 --cols 10 --repeat 1 --dir "$tmp" --format all ;;
    http)
      need "$out/gw_http_hello" && need "$build/gateway/gridwell-api" &&
        WRK_THREADS=2 WRK_CONNECTIONS=8 step http bash bench/http/run.sh "$build" 1 ;;
    e2e)
      step e2e bash bench/e2e/csv_to_vt.sh --smoke "$build"
      # A build against itself: the script runs, and two runs write the same bytes.
      step e2e-paired bash bench/e2e/paired.sh --smoke "$build" "$build" ;;
    e2e_xlsx) step e2e_xlsx bash bench/e2e_xlsx/run.sh --smoke "$build" ;;
    *)
      if [ -f "$dir/smoke.sh" ]; then
        step "$name" bash "bench/$name/smoke.sh" "$build"
      elif [ -f "$dir/run.sh" ]; then
        step "$name" bash "bench/$name/run.sh" --smoke "$build"
      else
        found=0
        for prog in "$out"/*; do
          [ -f "$prog" ] && [ -x "$prog" ] || continue
          found=1
          step "$name/$(basename "$prog")" "$prog" --smoke
        done
        if [ $found = 0 ]; then
          echo "bench smoke: no program built for bench/$name" >&2
          failed+=("$name (nothing built)")
        fi
      fi
      ;;
  esac
done

echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "bench smoke: $ran run, ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench smoke: all $ran benchmarks passed"
