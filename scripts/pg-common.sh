# Shared by scripts/pg-test-cluster and scripts/serve-hq (sourced, not run): where PostgreSQL's
# programs are, running them as a cluster's owner, and free loopback ports.

is_root() { [ "$(id -u)" -eq 0 ]; }

# The bin folder of the newest PostgreSQL installed; fails when there is none.
pg_bindir() {
  local major
  for major in $(ls /usr/lib/postgresql 2>/dev/null | sort -rn); do
    if [ -x "/usr/lib/postgresql/$major/bin/initdb" ]; then
      echo "/usr/lib/postgresql/$major/bin"
      return 0
    fi
  done
  return 1
}

# Runs a command as the cluster's owner: postgres when we are root (PostgreSQL refuses to run as
# root), ourselves otherwise; from /, so that a working folder postgres cannot enter is no bother.
as_owner() {
  if is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

port_in_use() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}

# A random port from 20000 to 59999; the caller checks it with port_in_use.
random_port() {
  echo $((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000))
}
