#!/usr/bin/env bash
# The run command: installs what the service needs (not the tests' tools), builds the service and
# the core library it loads (release, no tests) and starts the service on its embedded defaults
# (SQLite ./converter.db, port 11878, work files under ./temp). The working directory is the
# repository, or GW_RUN_DIR when set (the test command's check of this command uses a scratch one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh service
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF -- gridwell-api
cd "${GW_RUN_DIR:-.}"
exec "$root/build/gateway/gridwell-api"
