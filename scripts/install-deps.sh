#!/usr/bin/env bash
# install-deps.sh [service|all]: installs the Debian 12 packages that are missing. "service" is
# what the run command needs to build and run gridwell-api (compiler, libraries, the web front's
# npm packages and docs site); "all" (the default, what the test command uses) adds the tests'
# and benchmarks' tools and servers. Idempotent: packages already present are skipped, and apt is
# not touched at all when nothing is missing. Needs the Debian package archive (apt) and, for the
# web front, the npm registry.
set -euo pipefail

what=${1:-all}
case "$what" in
  service|all) ;;
  *) echo "usage: install-deps.sh [service|all]" >&2; exit 2 ;;
esac

SERVICE_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev
  libtomlplusplus-dev libsqlite3-dev libpq-dev libhiredis-dev librabbitmq-dev libre2-dev
  libutf8proc-dev zlib1g-dev libdeflate-dev libisal-dev libzstd-dev liblz4-dev libsnappy-dev
  libbrotli-dev libxlsxwriter-dev libmimalloc-dev libspdlog-dev libfmt-dev libssl-dev
  libcrypt-dev uuid-dev libkainjow-mustache-dev libfreexl-dev libgoogle-perftools-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  curl nodejs mkdocs mkdocs-material fonts-dejavu-core fonts-inter
)
# Tests, fuzzing and benchmarks: test frameworks, the servers the tests start, the tools whose
# answers the tests compare with, a browser, and the benchmarks' peers.
TEST_PACKAGES=(
  git clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 python3 unzip zip libxml2-utils
  redis-server rabbitmq-server postgresql wrk python3-openpyxl xlsx2csv python3-pandas time google-perftools
  python3-xlrd gnumeric python3-odf chromium python3-xlsxwriter
)
PACKAGES=("${SERVICE_PACKAGES[@]}")
if [ "$what" = all ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with some builds of nodejs; Debian's own nodejs needs the separate package.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package of the '$what' set is present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Services must not be started by the package scripts; tests start their own on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
