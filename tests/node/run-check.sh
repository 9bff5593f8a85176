#!/usr/bin/env bash
# The published pipeline client against the fake-pipeline program: installs the pinned client
# into the build tree (once per lock file), starts the fake, runs check.mjs and stops the fake.
# Usage: run-check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
build="$2"
work="$(bash "$1/tests/node/npm-install.sh" "$1" "$build")"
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
