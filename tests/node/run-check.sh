#!/usr/bin/env bash
# The published pipeline client against the fake-pipeline program: installs the pinned client
# into the build tree (once per lock file), starts the fake, runs check.mjs and stops the fake.
# Usage: run-check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1/tests/node"
build="$2"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for this test: run scripts/install-deps" >&2
  exit 1
fi
work="$build/tests/node"
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/check.mjs" "$work/"
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi
rm -f "$work/check.db" "$work/check.db-wal" "$work/check.db-shm"
coproc FAKE { exec "$build/tests/tools/fake-pipeline" --db "$work/check.db" --token check-token; }
fake_pid=$FAKE_PID
trap 'kill -TERM "$fake_pid" 2>/dev/null || true' EXIT
read -r url <&"${FAKE[0]}"
rc=0
node "$work/check.mjs" "$url" check-token || rc=$?
kill -TERM "$fake_pid"
wait "$fake_pid" || { echo "fake-pipeline did not end cleanly" >&2; rc=1; }
trap - EXIT
exit "$rc"
