#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need,
# only those missing. Safe to run again.
set -euo pipefail

# Each package is something CMake links, a script runs or a test starts.
PACKAGES=(
  build-essential libtsan2 cmake ninja-build pkg-config ca-certificates curl
  clang libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libpugixml-dev
  libfmt-dev libcpp-httplib-dev zlib1g-dev libbrotli-dev libpqxx-dev libpq-dev libhiredis-dev
  libgtest-dev libgmock-dev
  postgresql redis-server influxdb
  hyperfine wrk procps python3 rclone
  nodejs openssl
  swift swift-proxy swift-account swift-container swift-object memcached
  ceph-mon ceph-osd radosgw ceph-common uuid-runtime
  podman mmdebstrap runc uidmap fuse-overlayfs slirp4netns python3-yaml
)
# Left out because nothing uses them: libspdlog-dev (both programs log
# through their own loggers), libbenchmark-dev (the benchmarks are programs
# of their own that print their figures), git (no script or build step runs
# it). Podman keeps its helpers (uidmap, fuse-overlayfs, slirp4netns): which
# of them it runs depends on the machine (fuse-overlayfs where the kernel's
# overlay cannot stack on the file system below it).
# deploy/'s test renders the manifests with a kubectl of these machines
# (kustomize v5); Debian's kubernetes-client is too old for them and clashes
# with it, and without kubectl that test is skipped.
# npm for the Node.js client of Cloud Storage the tests use as a peer; a
# Node.js from elsewhere (NodeSource) brings its own.
command -v npm >/dev/null || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi
