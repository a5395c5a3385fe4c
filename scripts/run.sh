#!/usr/bin/env bash
# The run command: installs what is missing, builds the service and the core library it loads (release,
# no tests) and starts the service on its embedded defaults (SQLite, port 11878).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF -- gridwell-api
exec build/gateway/gridwell-api
