#!/usr/bin/env bash
# The test command: installs what is missing, builds with warnings as errors under ASan+UBSan, runs
# every test with ctest, runs the concurrency tests again under ThreadSanitizer, then builds the
# release tree and runs the benchmarks' smoke mode.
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

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_TSAN=OFF -DGW_WERROR=ON -DGW_BUILD_TESTS=ON
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 600)

# ThreadSanitizer leg: channels, writer pool, reader threads, sheet cache, workbooks read from several
# threads, the transformer's row blocks (number cleaning, dates, casts, truncation, the split row
# filter), JSON Lines read in chunks, the run report's sections, concurrent C calls, conversion slots and the request-log queue.
# Only the test programs that hold them are built. The oneTBB-driven parallel sheet load is left out:
# Debian's libtbb is not instrumented, so TSan cannot see that parallel_for's end orders the workers'
# writes before the caller's reads, and it would report every result handed back that way; a
# suppression broad enough to hide that would hide races in our own loop bodies as well.
tsan_programs=(gw_util_tests gw_logging_tests gw_preprocessing_tests gw_engines_tests gw_formats_tests gw_pipeline_tests gw_ffi_tests gw_api_tests
  gw_gateway_tests)
tsan_tests='^(Channel|ChannelSelect|SharedCacheHandle|ReaderThreads|WriterPool|ConversionSlots|RequestLogQueue)\.'
tsan_tests+='|^SpreadsheetPipeline\.FullQueue|^ReportTest\.Concurrent|^DriverTest\.Concurrent'
tsan_tests+='|^XlsxWorkbook\.ReadsSheetsFromSeveralThreads|^CalamineEngineTest\.ConcurrentReads'
tsan_tests+='|^OrderedBlocks\.|^InputFile\.|^JsonLinesChunks\.|^FileProcessingTest\.WorkbookSheetsWrittenSideBySide|^PrefetchSource\.|^VtWriter\.Chunks|^CsvReader\.SameTableOnOneCpuAsOnAll|^CsvReaderChunks\.|^Utf8Check\.|^MemoryPages\.'
tsan_tests+='|^RangeScan\.|^SheetPieces\.|^SheetColumnsTest\.Pieces|^VtWriter\.LargeFrames'
tsan_tests+='|^NumberColumnBlocks\.|^FrameQueryBlocks\.|^DateColumnParser\.BlocksGiveWhatParseGives|^TypeApplicationStage\.CastInBlocks'
tsan_tests+='|^StringTruncation\.LargeColumnsByBlocks'
tsan_tests+='|^ResultZipTest\.LargeOutputs|^HttpServerInline\.|^HttpServerBody\.|^HealthTest\.ServedOnTheIOThread'
tsan_tests+='|^ConvertTest\.UploadsThroughTheServer|^LogLines\.'
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TSAN=ON -DGW_SANITIZE=OFF -DGW_WERROR=ON \
  -DGW_BUILD_TESTS=ON -- "${tsan_programs[@]}"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j"$(nproc)" --timeout 600 -R "$tsan_tests")

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DGW_WERROR=ON -DGW_BUILD_TESTS=OFF
if [ -x bench/smoke.sh ]; then
  bash bench/smoke.sh build
fi
if [ -x scripts/fuzz-smoke.sh ]; then
  bash scripts/fuzz-smoke.sh
fi
