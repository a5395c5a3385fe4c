#!/usr/bin/env bash
# The run command: installs what is missing, builds the release tree and starts the service on its
# embedded defaults (SQLite, port 11878).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
if [ -x build/gateway/gridwell-api ]; then
  exec build/gateway/gridwell-api
fi
echo "gridwell-api is not built yet; converting a sample with gwconv instead"
mkdir -p build/sample-out
printf 'a;b\n1;x\n' > build/sample.csv
exec build/core/gwconv '{}' build/sample.csv build/sample-out/data
