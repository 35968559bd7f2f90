# The vesk image: vesk-worker (the entry point) and veskcli, built from this
# tree on Debian 12. Works with `podman build` and `docker build`:
#
#   podman build -t vesk:dev .
#
# Nothing secret is baked in: every setting comes from the environment when a
# container starts (deploy/ shows the Kubernetes side).

# Build stage: the compiler and the development packages of the two programs,
# a release build of just these two targets, symbols stripped.
FROM docker.io/library/debian:12 AS build
ARG DEBIAN_FRONTEND=noninteractive
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libssl-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libpugixml-dev libfmt-dev \
      zlib1g-dev libbrotli-dev libpqxx-dev libpq-dev libhiredis-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY src ./src
COPY apps ./apps
# Parallel compile jobs; empty lets ninja choose (one per CPU, plus two).
ARG JOBS=
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
 && cmake --build /build --target vesk-worker veskcli ${JOBS:+--parallel $JOBS} \
 && install -D -s -m 0755 /build/apps/vesk-worker/vesk-worker /out/vesk-worker \
 && install -D -s -m 0755 /build/apps/veskcli/veskcli /out/veskcli

# Runtime stage: the shared libraries the programs load and CA certificates
# for the cloud stores; no compiler, no headers, no package lists.
FROM docker.io/library/debian:12
ARG DEBIAN_FRONTEND=noninteractive
# libcurl4 is opened at run time (dlopen of libcurl.so.4) by the cloud stores'
# HTTP transport, so ldd does not list it.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      ca-certificates libcurl4 libssl3 libre2-9 libpugixml1v5 libfmt9 \
      libpqxx-6.4 libpq5 libhiredis0.14 zlib1g libbrotli1 \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/debconf/*-old /var/log/apt \
      /var/log/dpkg.log /usr/share/man /usr/share/info \
 && find /usr/share/doc -type f ! -name copyright -delete
COPY --from=build /out/vesk-worker /out/veskcli /usr/local/bin/
# Fails the build when the runtime stage lacks a library either program needs.
RUN ! ldd /usr/local/bin/vesk-worker /usr/local/bin/veskcli | grep 'not found' \
 && ldconfig -p | grep -q 'libcurl\.so\.4 ' \
 && echo 'vesk:x:10001:10001:vesk:/nonexistent:/usr/sbin/nologin' >> /etc/passwd \
 && echo 'vesk:x:10001:' >> /etc/group
USER 10001:10001
WORKDIR /tmp
EXPOSE 8081
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/vesk-worker"]
