#!/usr/bin/env bash
# Runs the MCAP reader test, or skips it (exit 77) saying why.
#   run.sh QZMON RECORDING_JSON OUT_DIR
set -u
here="$(cd "$(dirname "$0")" && pwd)"
skip() {
  if [ "${QZMCAP_READER_REQUIRED:-0}" = 1 ]; then echo "MCAP reader test cannot run: $*"; exit 1; fi
  echo "SKIPPED: MCAP reader test: $*"
  exit 77
}
command -v node >/dev/null || skip "no node on PATH (Debian: apt-get install nodejs npm)"
[ -f "$here/reader/node_modules/@mcap/core/package.json" ] ||
  skip "the MCAP readers are not installed (make mcap-deps, i.e. npm ci in tests/mcap/reader)"
mkdir -p "$3"
cd "$here/reader" && QZMON="$1" RECORDING_JSON="$2" QZMCAP_OUT="$3" \
  exec node --test --test-concurrency=1 --test-reporter=spec mcap.test.mjs
