#!/usr/bin/env bash
# Runs the browser check of the page server against the layer built in BUILD_DIR. Installs
# Chromium (as root, from Debian) and the node modules (npm ci) when they are missing; when
# either cannot be had it says why and exits 77, which CTest counts as skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}

chromium=${CHROMIUM_PATH:-$(command -v chromium || true)}
if [ -z "$chromium" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing chromium"
  export DEBIAN_FRONTEND=noninteractive
  # A machine that never fetched the package lists finds nothing; fetch them once and retry.
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 chromium >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 &&
      apt-get install -y -qq -o DPkg::Lock::Timeout=300 chromium >/dev/null 2>&1; } || true
  chromium=$(command -v chromium || true)
fi
[ -n "$chromium" ] || skip "no Chromium (run as root so that this installs it, or apt-get install -y chromium)"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  skip "node and npm are not installed"
fi
pinned=$(node -p "require('$here/package.json').dependencies['playwright-core']")
installed=$(node -p "try { require('$here/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$installed" != "$pinned" ]; then
  (cd "$here" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) ||
    skip "npm ci in tests/browser failed (is the npm registry reachable?)"
fi

export CHROMIUM_PATH=$chromium
exec node "$here/pageCheck.mjs" "$build"
