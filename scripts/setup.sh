#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcurl4-openssl-dev libnghttp2-dev nlohmann-json3-dev
  libzip-dev zlib1g-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wireguard-go wireguard-tools iproute2 procps bind9-dnsutils
  # The lab (tests/lab): NAT routers, and ping and throughput through the tunnel.
  nftables iputils-ping iperf3
  # References of the benchmarks (bench/): a DNS forwarder and a DNS load generator.
  dnsmasq-base dnsperf
  clang-16 libclang-rt-16-dev lld-16
  # A compiler cache for every build (scripts/lib.sh).
  ccache
  # The Windows build (scripts/windows-deps.sh, scripts/windows-test.sh).
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  dpkg-dev autoconf automake libtool unicode-data
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
