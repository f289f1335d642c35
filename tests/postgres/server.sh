#!/usr/bin/env bash
# A PostgreSQL server of the tests' own: initdb in a temporary folder, run as an unprivileged
# user (as root: the user nobody, through setpriv), listening on a Unix socket and on 127.0.0.1,
# every connection authenticated by scram-sha-256, the password only in a 0600 password file.
#
# usage: server.sh start STATE   starts it; STATE/env then holds the variables that reach it
#                                (PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSFILE, FU_PG_URI...)
#        server.sh stop STATE    stops it and removes its folders (a no-op when none runs)
#
# Where the server's programs are not installed, start writes one line saying so to STATE/skip
# and succeeds: the tests then skip with that line. Statements and connections are logged, so
# that the tests can read the log for a password.
set -euo pipefail
cmd=${1:?usage: server.sh start|stop STATE}
state=${2:?usage: server.sh start|stop STATE}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

stop() {
  [ -f "$state/datadir" ] || return 0
  local data
  data=$(cat "$state/datadir")
  if [ -f "$data/pgdata/postmaster.pid" ]; then
    as_server "$(cat "$state/bindir")/pg_ctl" -D "$data/pgdata" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$data"
  rm -f "$state/datadir" "$state/env" "$state/pgpass" "$state/skip"
}

case "$cmd" in
stop)
  stop
  exit 0
  ;;
start) ;;
*)
  echo "usage: server.sh start|stop STATE" >&2
  exit 2
  ;;
esac

mkdir -p "$state"
stop
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "the PostgreSQL server is not installed (Debian's postgresql package): the server cases skip" >"$state/skip"
  exit 0
fi
echo "$bindir" >"$state/bindir"

data=$(mktemp -d /tmp/fmtutil-pg.XXXXXX)
echo "$data" >"$state/datadir"
chmod 0755 "$data"
mkdir "$data/sock"
[ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$data" "$data/sock"
password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
# initdb reads the superuser's password from a file only the server's user can read, removed
# at once; the clients' copy is the password file.
pwfile="$data/pw"
(umask 077 && printf '%s\n' "$password" >"$pwfile")
[ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$pwfile"
as_server "$bindir/initdb" -D "$data/pgdata" -U fu_admin --pwfile="$pwfile" --auth=scram-sha-256 \
  --encoding=UTF8 --locale=C.UTF-8 >"$data/initdb.log" 2>&1 || {
  cat "$data/initdb.log" >&2
  exit 1
}
rm -f "$pwfile"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >>"$data/pgdata/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$data/sock'
log_statement = 'all'
log_connections = on
logging_collector = off
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 60
EOF
as_server "$bindir/pg_ctl" -D "$data/pgdata" -l "$data/server.log" -w -t 60 start >/dev/null
(umask 077 && {
  printf '%s:%s:*:fu_admin:%s\n' "$data/sock" "$port" "$password"
  printf '127.0.0.1:%s:*:*:%s\n' "$port" "$password"
} >"$state/pgpass")
cat >"$state/env" <<EOF
PGHOST=$data/sock
PGPORT=$port
PGUSER=fu_admin
PGDATABASE=postgres
PGPASSFILE=$state/pgpass
FU_PG_BINDIR=$bindir
FU_PG_LOG=$data/server.log
FU_PG_URI=postgresql://fu_admin@127.0.0.1:$port/postgres?sslmode=disable
EOF
