#!/usr/bin/env bash
# Installs the published clients pinned in tests/node/package-lock.json into BUILD_DIR/tests/node,
# once per lock file, and copies the check scripts there. Several checks may call it at once: the
# install runs under a lock. Usage: npm-install.sh SOURCE_DIR BUILD_DIR (prints the folder).
set -euo pipefail
src="$1/tests/node"
work="$2/tests/node"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for this test: run scripts/install-deps" >&2
  exit 1
fi
mkdir -p "$work"
(
  flock 9
  cp "$src/package.json" "$src/package-lock.json" "$src"/*.mjs "$work/"
  if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) >&2
    cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
  fi
) 9>"$work/.install.lock"
echo "$work"
