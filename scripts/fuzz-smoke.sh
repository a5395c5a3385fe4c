#!/usr/bin/env bash
# Builds the libFuzzer targets (every */fuzz/<name>_fuzz.cpp of the tree) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer (undefined behaviour stops the target like a crash), then for each
# target:
#   1. replays its committed seeds, <that fuzz folder>/corpus/<name>/* (small real files of its format
#      and every crash ever found), each file once and in a fixed order, so a crash found once stays
#      found on every run;
#   2. fuzzes for FUZZ_SECONDS (20 by default) from the seeds and the corpus kept in build-fuzz/.
# A crash or sanitizer report in either step fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-20}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
targets=()
sources=()
while IFS= read -r f; do
  targets+=("$(basename "$f" .cpp)")
  sources+=("$f")
done < <(find . \( -name node_modules -o -name '.git' -o -path './build*' -o -path './web' \) -prune -o \
              -type f -path '*/fuzz/*_fuzz.cpp' -print | sed 's|^\./||' | sort)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-smoke: no fuzz targets"; exit 0; }
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_FUZZ=ON >/dev/null
else
  cmake -S . -B build-fuzz >/dev/null  # picks up targets added since the tree was configured
fi
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz-smoke: $t was not built"; exit 1; }
  seeds="$(dirname "${sources[$i]}")/corpus/$t"
  if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
    mapfile -t files < <(find "$seeds" -type f | LC_ALL=C sort)
    echo "fuzz-smoke: $t replays ${#files[@]} seeds"
    "$bin" -rss_limit_mb=2048 -timeout=10 "${files[@]}" >"build-fuzz/$t.replay.log" 2>&1 || {
      tail -n 30 "build-fuzz/$t.replay.log"
      echo "fuzz-smoke: $t failed on a committed seed"
      exit 1
    }
  else
    echo "fuzz-smoke: $t has no committed seeds ($seeds)"
    exit 1
  fi
  echo "fuzz-smoke: $t for ${secs}s"
  mkdir -p "build-fuzz/corpus/$t"
  "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    "build-fuzz/corpus/$t" "$seeds" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz-smoke: $t failed"; exit 1; }
done
echo "fuzz-smoke: all targets ran clean"
