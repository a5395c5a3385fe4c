#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need. Idempotent: packages
# already present are skipped, and apt is not touched at all when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev
  libtomlplusplus-dev libsqlite3-dev sqlite3 libpq-dev libhiredis-dev librabbitmq-dev libre2-dev
  libutf8proc-dev zlib1g-dev libdeflate-dev libisal-dev libzstd-dev liblz4-dev libsnappy-dev
  libbrotli-dev libxlsxwriter-dev libtbb-dev libmimalloc-dev libspdlog-dev libfmt-dev libssl-dev
  libcrypt-dev uuid-dev libkainjow-mustache-dev libgtest-dev libgmock-dev libbenchmark-dev
  libfreexl-dev curl python3 unzip zip libxml2-utils libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev
  protobuf-compiler
  redis-server rabbitmq-server postgresql wrk python3-openpyxl xlsx2csv python3-pandas time
  python3-xlrd gnumeric python3-odf nodejs libgoogle-perftools-dev google-perftools
  mkdocs mkdocs-material fonts-dejavu-core fonts-inter chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with some builds of nodejs; Debian's own nodejs needs the separate package.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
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
