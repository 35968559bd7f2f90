#!/usr/bin/env bash
# Installs the official Node.js client of Cloud Storage (npm
# @google-cloud/storage 7.x), used by the tests as an independent peer, into a
# cache directory (VESK_NODE_CACHE, default ~/.cache/vesk-test) once, and
# prints its node_modules directory. Exits 1 when node or npm is missing or
# the install fails (the tests then skip).
set -euo pipefail
command -v node >/dev/null && command -v npm >/dev/null || exit 1
dir=${VESK_NODE_CACHE:-${HOME:-/tmp}/.cache/vesk-test}/node-gcs
if [ ! -f "$dir/node_modules/@google-cloud/storage/package.json" ]; then
  mkdir -p "$dir"
  # One install at a time: tests may ask together.
  exec 9>"$dir.lock"
  flock 9
  if [ ! -f "$dir/node_modules/@google-cloud/storage/package.json" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --silent "@google-cloud/storage@7") >&2 || exit 1
  fi
fi
echo "$dir/node_modules"
