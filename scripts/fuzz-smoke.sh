#!/usr/bin/env bash
# Builds the libFuzzer targets under core/fuzz and gateway/fuzz with clang and runs each briefly
# (FUZZ_SECONDS, 20 by default), starting from its seed folder <dir>/fuzz/corpus/<target> when there
# is one. A crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-20}
targets=()
declare -A home  # target -> its folder (core, gateway)
for f in core/fuzz/*_fuzz.cpp gateway/fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  t="$(basename "$f" .cpp)"
  targets+=("$t")
  home[$t]="${f%%/*}"
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-smoke: no fuzz targets"; exit 0; }
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_FUZZ=ON >/dev/null
fi
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  echo "fuzz-smoke: $t for ${secs}s"
  mkdir -p "build-fuzz/corpus/$t"
  seeds=()
  [ -d "${home[$t]}/fuzz/corpus/$t" ] && seeds+=("${home[$t]}/fuzz/corpus/$t")
  "build-fuzz/${home[$t]}/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    "build-fuzz/corpus/$t" "${seeds[@]}" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz-smoke: $t failed"; exit 1; }
done
echo "fuzz-smoke: all targets ran clean"
