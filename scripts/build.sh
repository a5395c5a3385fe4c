#!/usr/bin/env bash
# build.sh DIR [cmake args...] [-- targets...]: configures DIR with Ninja, passing the cache arguments
# on every call (so a -D given later, such as -DGW_WERROR=ON, really applies to an existing tree), then
# builds the named targets, or everything when none are named.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
# The web front's packages, fonts and docs site, embedded by the build (no-op when up to date).
bash scripts/web-assets.sh
args=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
cmake -S . -B "$dir" -G Ninja "${args[@]}"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)"
fi
