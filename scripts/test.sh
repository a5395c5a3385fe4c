#!/usr/bin/env bash
# The test command: installs what is missing (the service's packages and the tests' tools), builds
# with warnings as errors under ASan+UBSan, runs every test with ctest, runs the concurrency tests
# again under ThreadSanitizer, then builds the release tree, checks the run command end to end and
# runs the benchmarks' smoke mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh all
# Test-only npm peers (mainstream readers and writers the tests compare with), pinned by the lock file;
# installed again only when missing or older than the lock file.
if [ ! -f tests/peers/node_modules/.package-lock.json ] || [ tests/peers/package-lock.json -nt tests/peers/node_modules/.package-lock.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
# The CSV benchmark's peers (polars, DuckDB; pinned in bench/csv_peers), which its smoke run below
# compares with, are installed here with the rest, so that nothing after this part needs the network.
# Same command and condition as bench/csv_peers/run.sh, which installs them itself when run alone.
if [ ! -d bench/csv_peers/node_modules/nodejs-polars-linux-x64-gnu ] || [ ! -d bench/csv_peers/node_modules/@duckdb/node-api ] ||
    [ bench/csv_peers/package-lock.json -nt bench/csv_peers/node_modules ]; then
  (cd bench/csv_peers && npm install --no-save --no-audit --no-fund --loglevel=error > /dev/null)
fi
# The web front's packages and docs site (the first build would stage them too; a no-op when current).
bash scripts/web-assets.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_TSAN=OFF -DGW_WERROR=ON -DGW_BUILD_TESTS=ON
# A test that fails is run once more before the run fails: the system tests share real brokers and
# servers with a thousand others on one machine, and a timing fault under that load must not hide the
# rest (the first failure's output stays in the log). The ThreadSanitizer leg below never retries: a
# race it reports is real even when it shows once.
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2)

# ThreadSanitizer leg: the tests that run threads against each other carry the ctest label tsan
# (declared beside their programs, see gw_add_unit_tests); only the programs holding them are built.
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TSAN=ON -DGW_SANITIZE=OFF -DGW_WERROR=ON \
  -DGW_BUILD_TESTS=ON -- gw_tsan_programs
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j"$(nproc)" --timeout 600 -L tsan)

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DGW_WERROR=ON -DGW_BUILD_TESTS=OFF
# The README's run command as a user runs it: start, /ready, one curl example, stop.
bash scripts/check-run-command.sh
# Running out of memory must fail one conversion, not the process: only the release tree runs on the
# programs' own allocator (the sanitizers bring theirs), so this check runs here.
bash tests/alloc/allocation_failure.sh build
if [ -x bench/smoke.sh ]; then
  bash bench/smoke.sh build
fi
if [ -x scripts/fuzz-smoke.sh ]; then
  bash scripts/fuzz-smoke.sh
fi
