#!/usr/bin/env bash
# build.sh DIR [cmake args...]: configure (once) and build the whole tree into DIR with Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
# The web front's packages, fonts and docs site, embedded by the build (no-op when up to date).
bash scripts/web-assets.sh
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir" -j"$(nproc)"
