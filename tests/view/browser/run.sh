#!/usr/bin/env bash
# Runs the viewer's browser test, or skips it (exit 77) saying why.
#   run.sh VIEW_HOST OUT_DIR
set -u
here="$(cd "$(dirname "$0")" && pwd)"
skip() {
  if [ "${QZVIEW_BROWSER_REQUIRED:-0}" = 1 ]; then echo "viewer browser test cannot run: $*"; exit 1; fi
  echo "SKIPPED: viewer browser test: $*"
  exit 77
}
chromium="$(command -v chromium || command -v chromium-browser || true)"
[ -n "$chromium" ] || skip "no chromium on PATH (Debian: apt-get install chromium)"
command -v node >/dev/null || skip "no node on PATH (Debian: apt-get install nodejs npm)"
[ -f "$here/node_modules/playwright-core/package.json" ] ||
  skip "playwright-core is not installed (make browser-deps, i.e. npm ci in tests/view/browser)"
mkdir -p "$2"
cd "$here" && QZVIEW_HOST="$1" QZVIEW_OUT="$2" CHROMIUM="$chromium" \
  exec node --test --test-concurrency=1 --test-reporter=spec viewer.test.mjs
