#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and Redis servers for the integration tests.
#
#   services.sh start DIR   fresh cluster + schema and a Redis with a password; writes DIR/env
#   services.sh stop DIR    stops both by PID; succeeds whatever state start left behind
#
# Everything lives under DIR (or, when the postgres user cannot reach DIR or the socket path
# would be too long, under a private directory in /tmp that DIR/pgroot points to).
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
SCHEMA=${BRIMVALE_SCHEMA:-"$(cd "$(dirname "$0")/../.." && pwd)/schema/schema.sql"}
PG_USER=brimvale
PG_DATABASE=brimvale

die() {
    echo "services.sh: $*" >&2
    exit 1
}

as_postgres() {
    runuser -u postgres -- "$@"
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Letters and digits only: the value travels through connection strings and shell lines.
random_secret() {
    python3 -c 'import secrets, string; a = string.ascii_letters + string.digits; print("".join(secrets.choice(a) for _ in range(32)))'
}

# True when PID is running and its command is NAME (guards against a recycled PID). A zombie
# waiting for its parent to reap it has already ended.
pid_is() {
    local pid=$1 name=$2 state
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$name"* ]] || return 1
    state=$(sed -e 's/^.*) //' -e 's/ .*//' "/proc/$pid/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z && $state != X ]]
}

wait_gone() {
    local pid=$1 name=$2 tries=$3
    while ((tries-- > 0)); do
        pid_is "$pid" "$name" || return 0
        sleep 0.1
    done
    ! pid_is "$pid" "$name"
}

pg_root_of() {
    local dir=$1
    if [[ -f $dir/pgroot ]]; then
        cat "$dir/pgroot"
    else
        echo "$dir"
    fi
}

stop_postgres() {
    local dir=$1 root data pid
    root=$(pg_root_of "$dir")
    data=$root/pg
    pid=""
    if [[ -f $data/postmaster.pid ]]; then
        pid=$(head -n1 "$data/postmaster.pid" 2>/dev/null || true)
    fi
    if ! pid_is "$pid" postgres && [[ -f $dir/pg.pid ]]; then
        pid=$(cat "$dir/pg.pid" 2>/dev/null || true)
    fi
    if ! pid_is "$pid" postgres; then
        return 0
    fi
    # Backends notice a dead postmaster on their own, but a killed postmaster's children are
    # not left to chance: remember them while they are still its children.
    local children child
    children=$(pgrep -P "$pid" 2>/dev/null || true)
    as_postgres "$PG_BIN/pg_ctl" -D "$data" -m fast -w -t 20 stop >/dev/null 2>&1 || true
    if pid_is "$pid" postgres; then
        kill -QUIT "$pid" 2>/dev/null || true
        wait_gone "$pid" postgres 50 || true
    fi
    if pid_is "$pid" postgres; then
        kill -KILL "$pid" 2>/dev/null || true
        wait_gone "$pid" postgres 50 || true
    fi
    for child in $children; do
        if pid_is "$child" postgres; then kill -KILL "$child" 2>/dev/null || true; fi
    done
    pid_is "$pid" postgres && die "PostgreSQL (pid $pid) did not stop"
    return 0
}

stop_redis() {
    local dir=$1 pid=""
    [[ -f $dir/redis.pid ]] && pid=$(cat "$dir/redis.pid" 2>/dev/null || true)
    pid_is "$pid" redis-server || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" redis-server 100 || true
    if pid_is "$pid" redis-server; then
        kill -KILL "$pid" 2>/dev/null || true
        wait_gone "$pid" redis-server 50 || true
    fi
    pid_is "$pid" redis-server && die "Redis (pid $pid) did not stop"
    return 0
}

do_stop() {
    local dir=$1 rc=0
    [[ -d $dir ]] || return 0
    rm -f "$dir/env"
    stop_postgres "$dir" || rc=1
    stop_redis "$dir" || rc=1
    return $rc
}

# Picks where the cluster lives: DIR itself when the postgres user can reach it and the
# socket path fits the 107-byte limit of a Unix socket address, else a private /tmp directory.
choose_pg_root() {
    local dir=$1 old
    old=$(pg_root_of "$dir")
    if [[ $old != "$dir" && -d $old && $old == /tmp/brimvale-pg.* ]]; then
        rm -rf "$old"
    fi
    rm -f "$dir/pgroot"
    if as_postgres test -x "$dir" && ((${#dir} + 24 < 100)); then
        echo "$dir"
        return
    fi
    old=$(mktemp -d /tmp/brimvale-pg.XXXXXX)
    chmod 755 "$old"
    echo "$old" >"$dir/pgroot"
    echo "$old"
}

start_postgres() {
    local dir=$1 root data sock log port attempt
    root=$(choose_pg_root "$dir")
    data=$root/pg
    sock=$root/sock
    log=$root/postgres.log
    rm -rf "$data" "$sock"
    mkdir -p "$data" "$sock"
    chown postgres:postgres "$data" "$sock"
    chmod 700 "$data"
    : >"$log"
    chown postgres:postgres "$log"

    as_postgres "$PG_BIN/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
        >"$root/initdb.log" 2>&1 || die "initdb failed, see $root/initdb.log"

    cat >"$data/pg_hba.conf" <<'EOF'
local   all   postgres                 trust
local   all   all                      scram-sha-256
host    all   all        127.0.0.1/32  scram-sha-256
EOF
    chown postgres:postgres "$data/pg_hba.conf"

    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        cat >"$data/postgresql.auto.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$sock'
log_destination = 'stderr'
logging_collector = off
log_statement = 'all'
log_line_prefix = '%m [%p] <%a> '
log_timezone = 'UTC'
timezone = 'UTC'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
        chown postgres:postgres "$data/postgresql.auto.conf"
        if as_postgres "$PG_BIN/pg_ctl" -D "$data" -l "$log" -w -t 60 start >>"$root/pg_ctl.log" 2>&1; then
            break
        fi
        # Another process may have taken the port between our probe and the bind.
        port=""
        stop_postgres "$dir"
        ((attempt < 5)) || die "PostgreSQL did not start, see $log and $root/pg_ctl.log"
    done
    head -n1 "$data/postmaster.pid" >"$dir/pg.pid"

    PG_PASSWORD=$(random_secret)
    local su="host=$sock port=$port user=postgres"
    psql "$su dbname=postgres" -X -q -v ON_ERROR_STOP=1 \
        -c "CREATE ROLE $PG_USER LOGIN PASSWORD '$PG_PASSWORD'" \
        -c "CREATE DATABASE $PG_DATABASE OWNER $PG_USER" >/dev/null ||
        die "creating role and database failed"
    # Loaded as the service's role so that it owns every table it uses.
    psql "$su dbname=$PG_DATABASE" -X -q -v ON_ERROR_STOP=1 \
        -c "SET ROLE $PG_USER" -f "$SCHEMA" >/dev/null || die "loading $SCHEMA failed"

    PG_PORT=$port
    PG_SOCKET_DIR=$sock
    PG_LOG=$log
    PG_DATA=$data
    PG_PID=$(cat "$dir/pg.pid")
}

start_redis() {
    local dir=$1 port attempt tries
    REDIS_PASSWORD=$(random_secret)
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        rm -f "$dir/redis.pid"
        # A config file keeps the password out of the process list.
        (
            umask 077
            cat >"$dir/redis.conf" <<EOF
bind 127.0.0.1
port $port
requirepass $REDIS_PASSWORD
save ""
appendonly no
daemonize yes
pidfile $dir/redis.pid
dir $dir
logfile $dir/redis.log
EOF
        )
        if redis-server "$dir/redis.conf" </dev/null >>"$dir/redis.log" 2>&1; then
            tries=100
            while ((tries-- > 0)); do
                if [[ $(REDISCLI_AUTH=$REDIS_PASSWORD redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null) == PONG ]]; then
                    REDIS_PORT=$port
                    REDIS_PID=$(cat "$dir/redis.pid")
                    return 0
                fi
                sleep 0.1
            done
        fi
        stop_redis "$dir"
    done
    die "Redis did not start, see $dir/redis.log"
}

do_start() {
    local dir=$1
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    do_stop "$dir"
    # Whatever happens next, a half-started set of servers must not outlive this script.
    STARTING_DIR=$dir
    trap 'if [[ -n ${STARTING_DIR:-} ]]; then do_stop "$STARTING_DIR" || true; fi' EXIT
    trap 'exit 1' INT TERM
    start_postgres "$dir"
    start_redis "$dir"

    local tmp=$dir/env.tmp
    cat >"$tmp" <<EOF
PG_HOST=127.0.0.1
PG_PORT=$PG_PORT
PG_SOCKET_DIR=$PG_SOCKET_DIR
PG_SUPERUSER=postgres
PG_USER=$PG_USER
PG_PASSWORD=$PG_PASSWORD
PG_DATABASE=$PG_DATABASE
PG_LOG=$PG_LOG
PG_BIN=$PG_BIN
PG_DATA=$PG_DATA
PG_PID=$PG_PID
REDIS_HOST=127.0.0.1
REDIS_PORT=$REDIS_PORT
REDIS_PASSWORD=$REDIS_PASSWORD
REDIS_PID=$REDIS_PID
EOF
    mv "$tmp" "$dir/env"
    STARTING_DIR=""
    echo "services.sh: PostgreSQL on 127.0.0.1:$PG_PORT (pid $PG_PID), Redis on 127.0.0.1:$REDIS_PORT (pid $REDIS_PID)"
}

main() {
    [[ $# -eq 2 ]] || die "usage: services.sh start|stop DIR"
    [[ $(id -u) -eq 0 ]] || die "must run as root (the cluster runs as the postgres user)"
    case $1 in
    start) do_start "$2" ;;
    stop)
        local dir=$2
        [[ -d $dir ]] && dir=$(cd "$dir" && pwd)
        do_stop "$dir"
        ;;
    *) die "unknown command '$1' (start or stop)" ;;
    esac
}

main "$@"
