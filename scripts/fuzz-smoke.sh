#!/usr/bin/env bash
# Builds the libFuzzer targets under core/fuzz with clang and runs each briefly (FUZZ_SECONDS, 20 by
# default). A crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-20}
targets=()
for f in core/fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  targets+=("$(basename "$f" .cpp)")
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
  [ -d "core/fuzz/corpus/$t" ] && seeds+=("core/fuzz/corpus/$t")
  "build-fuzz/core/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    "build-fuzz/corpus/$t" "${seeds[@]}" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz-smoke: $t failed"; exit 1; }
done
echo "fuzz-smoke: all targets ran clean"
