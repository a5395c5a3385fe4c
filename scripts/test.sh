#!/usr/bin/env bash
# The test command: installs what is missing, builds with warnings as errors under ASan+UBSan, runs
# every test with ctest, then builds the release tree and runs the benchmarks' smoke mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Test-only npm peers (mainstream readers and writers the tests compare with), pinned by the lock file;
# installed again only when missing or older than the lock file.
if [ ! -f tests/peers/node_modules/.package-lock.json ] || [ tests/peers/package-lock.json -nt tests/peers/node_modules/.package-lock.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_WERROR=ON
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 600)

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DGW_WERROR=ON
if [ -x bench/smoke.sh ]; then
  bash bench/smoke.sh build
fi
if [ -x scripts/fuzz-smoke.sh ]; then
  bash scripts/fuzz-smoke.sh
fi
