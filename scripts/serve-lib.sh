# Shared by scripts/serve and scripts/serve-hq (sourced, not run): the optimised build with its
# output in a log file, and the copy of the program files into the folder that runs them.

# quiet_build REPO TARGET...: configures and builds the release preset in REPO/build-release with
# the compiler's output in REPO/build-release/build.log; on failure shows the log's last lines
# and stops the calling script.
quiet_build() {
  local repo=$1
  shift
  local log=$repo/build-release/build.log
  mkdir -p "$repo/build-release"
  echo "Building $* (a few minutes the first time; the compiler's output goes to $log)"
  if ! { (cd "$repo" && cmake --preset release && cmake --build --preset release --parallel "$(nproc)" --target "$@"); } >"$log" 2>&1; then
    echo >&2
    tail -n 30 "$log" >&2
    echo >&2
    echo "The build failed; the lines above are the end of $log." >&2
    exit 1
  fi
}

# copy_program_files FROM TO: the program files of the built folder FROM copied over those in
# TO (made when missing). What the programs keep there (canvassing.db and its log files, the
# station's premises-data) is never copied over.
copy_program_files() {
  local from=$1 to=$2
  mkdir -p "$to"
  local item
  for item in "$from"/* "$from"/.[!.]*; do
    [ -e "$item" ] || continue
    case "$(basename "$item")" in
      canvassing.db*|premises-data) continue ;;
    esac
    cp -R --remove-destination "$item" "$to/"
  done
}
