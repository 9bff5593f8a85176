#!/usr/bin/env bash
# The program's map file reader against the published PMTiles reader and vector-tile decoder:
# installs them into the build tree (once per lock file), writes the fixture archives, reads them
# with pmtiles-check.mjs and compares. Usage: run-pmtiles-check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
build="$2"
work="$(bash "$1/tests/node/npm-install.sh" "$1" "$build")"
dir="$work/pmtiles-check"
rm -rf "$dir"
"$build/tests/tools/pmtiles-check-fixtures" write "$dir"
node "$work/pmtiles-check.mjs" "$dir/cases.json" > "$dir/published.json"
"$build/tests/tools/pmtiles-check-fixtures" compare "$dir" "$dir/published.json"
