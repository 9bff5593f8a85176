# Shared by scripts/serve and scripts/serve-hq (sourced, not run): the optimised build with its
# output kept in a log file, and a server run in the foreground of the script until Ctrl+C.
# The sourcing script sets `repo` to the repository's root and `set -euo pipefail`.

# serve_build TARGET...: installs what is missing, then configures and builds the optimised
# build (build-release/). The compiler's output goes to build-release/serve-build.log; on a
# failure its last lines are shown and the script ends.
serve_build() {
  "$repo/scripts/install-deps"
  local log="$repo/build-release/serve-build.log"
  mkdir -p "$repo/build-release"
  echo "Building $* (the compiler's output goes to $log) ..."
  if ! { cmake --preset release && cmake --build --preset release --parallel "$(nproc)" --target "$@"; } \
      >"$log" 2>&1 </dev/null; then
    echo >&2
    echo "The build failed. Its last lines:" >&2
    tail -n 40 "$log" >&2
    echo >&2
    echo "The whole output is in $log." >&2
    exit 1
  fi
  echo "Built."
}

# serve_copy_program_files FROM TO: copies the program files in FROM (the build's station folder)
# into TO, again at every run. What a station or headquarters keeps in its folder is never copied:
# the database canvassing.db with its companion files, premises-data and data, also when FROM
# holds them because a station was once installed or run there, so the data in TO stays its own.
serve_copy_program_files() {
  local from=$1 to=$2 item
  for item in "$from"/*; do
    case "$(basename "$item")" in
      canvassing.db*|premises-data|data) ;;
      *) cp -R --remove-destination "$item" "$to/" ;;
    esac
  done
}

# serve_start URL COMMAND...: starts COMMAND in the background and waits until URL answers
# (at most 120 s). Ends the script with the command's status when it stops before answering.
serve_start() {
  local url=$1
  shift
  "$@" &
  serve_pid=$!
  # Without job control a background command ignores SIGINT, so Ctrl+C reaches it through here.
  trap 'kill -TERM "$serve_pid" 2>/dev/null || true' INT TERM
  local tries=0
  until curl -fsS -o /dev/null --max-time 2 "$url" 2>/dev/null; do
    if ! kill -0 "$serve_pid" 2>/dev/null; then
      local status=0
      wait "$serve_pid" || status=$?
      echo "It stopped before it answered (exit status $status); its messages are above." >&2
      exit "$status"
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 240 ]; then
      echo "It did not answer at $url within 120 seconds; stopping it." >&2
      kill -TERM "$serve_pid" 2>/dev/null || true
      wait "$serve_pid" || true
      exit 1
    fi
    sleep 0.5
  done
}

# serve_wait: waits for the command serve_start started to end (Ctrl+C stops it) and ends the
# script with its exit status.
serve_wait() {
  local status=0
  while kill -0 "$serve_pid" 2>/dev/null; do
    status=0
    wait "$serve_pid" || status=$?
  done
  exit "$status"
}
