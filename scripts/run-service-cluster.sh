#!/usr/bin/env bash
# The reference service scaled out on one machine, the layout that spreads over several (README):
#   - a throwaway PostgreSQL cluster in a folder of its own (Debian's postgresql), on a Unix socket
#     in that folder, holding the accounts;
#   - three quorvel-service instances sharing those accounts, each on a loopback port;
#   - Debian's HAProxy in TCP mode in front of them on the service address, handing each
#     connection to the instance with the fewest, with a PROXY line that names the real client
#     (so that each instance's caps and login delays count clients, not the balancer);
#   - with TLS_LISTEN, the TLS links likewise: HAProxy passes their bytes on unchanged (TCP mode,
#     the PROXY line first), and the instances make the TLS.
#
#   scripts/run-service-cluster.sh                    # on 127.0.0.1:443, demo account 1001 / "demo"
#   LISTEN=127.0.0.1:48443 scripts/run-service-cluster.sh -- --max-per-peer 1000
#   TLS_LISTEN=127.0.0.1:8443 scripts/run-service-cluster.sh       # TLS links too
#
# Everything after "--" goes to every instance. Settings from the environment: LISTEN (the address
# HAProxy listens on), DIR (the folder for the database, configuration and logs; default
# build/cluster, emptied first), BIN (the built programs; default build/release/bin, built when
# missing), INSTANCES (3), ALLOW_SITE_NET (a range of non-public sites to fetch too, e.g. the
# loopback 127.0.0.0/8 for tests and benchmarks; none by default), ALLOW_SITE_PORT (ports besides
# 80 and 443 to fetch from, such as 1024-65535 where test sites listen; none by default; the
# instances and HAProxy are never fetched from, whatever is allowed), TLS_LISTEN (the address
# HAProxy takes TLS links on; none by default), CERT and KEY (what the TLS links present, PEM; by
# default a throwaway certificate for localhost and TLS_LISTEN's address made in DIR as
# service.crt, which clients trust as it is). It prints "cluster ready" when
# all listen, and stops everything it started (by process id) on Ctrl-C, on TERM, or when its
# standard input ends if STOP_ON_EOF=1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LISTEN=${LISTEN:-127.0.0.1:443}
DIR=${DIR:-$ROOT/build/cluster}
BIN=${BIN:-$ROOT/build/release/bin}
INSTANCES=${INSTANCES:-3}
TLS_LISTEN=${TLS_LISTEN:-}
CERT=${CERT:-}
KEY=${KEY:-}
ALLOW_SITE_NET=${ALLOW_SITE_NET:-}
ALLOW_SITE_PORT=${ALLOW_SITE_PORT:-}
STOP_ON_EOF=${STOP_ON_EOF:-0}
extra=()
if [ "${1:-}" = "--" ]; then shift; extra=("$@"); fi

scripts/setup-debian.sh cluster
if [ ! -x "$BIN/quorvel-service" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$(nproc)" --target quorvel-service >/dev/null
fi
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

# Each held watchdog connection is a descriptor in an instance, and two in HAProxy.
ulimit -n "$(ulimit -Hn)"

rm -rf "$DIR"
mkdir -p "$DIR/pg"
# PostgreSQL refuses to run as root: then it runs as Debian's postgres user, in a folder it owns.
as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown postgres:postgres "$DIR/pg"
  as_pg=(setpriv --reuid postgres --regid postgres --init-groups --)
fi

PIDS=()
cleanup() {
  trap - EXIT INT TERM
  # The balancer and the instances first, so that PostgreSQL's smart shutdown has no clients left.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 300); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('${1%:*}',${1##*:})))" && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

"${as_pg[@]}" "$PGBIN/initdb" -D "$DIR/pg/data" -A trust -U quorvel --no-sync -E UTF8 --no-instructions \
  >"$DIR/initdb.log" 2>&1
# Every instance keeps a pool of 8 connections.
"${as_pg[@]}" "$PGBIN/postgres" -D "$DIR/pg/data" -k "$DIR/pg" -c listen_addresses= -c max_connections=100 \
  >"$DIR/postgres.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do "$PGBIN/pg_isready" -q -h "$DIR/pg" && break; sleep 0.05; done
"$PGBIN/pg_isready" -q -h "$DIR/pg" || { echo "PostgreSQL did not start; see $DIR/postgres.log" >&2; exit 1; }
ACCOUNTS="postgresql:///postgres?host=$DIR/pg&user=quorvel"
echo "$ACCOUNTS" >"$DIR/accounts-uri"
"$BIN/quorvel-service" --accounts "$ACCOUNTS" accounts add 1001 demo 100 >/dev/null

allow=()
if [ -n "$ALLOW_SITE_NET" ]; then allow+=(--allow-site-net "$ALLOW_SITE_NET"); fi
if [ -n "$ALLOW_SITE_PORT" ]; then allow+=(--allow-site-port "$ALLOW_SITE_PORT"); fi
if [ -n "$TLS_LISTEN" ] && [ -z "$CERT" ]; then
  CERT=$DIR/service.crt KEY=$DIR/service.key
  scripts/service-cert.sh "$CERT" "$KEY" "${TLS_LISTEN%:*}"
fi
servers="" tlsServers=""
: >"$DIR/instance-pids"
for i in $(seq "$INSTANCES"); do
  port=$(free_port)
  tls=()
  if [ -n "$TLS_LISTEN" ]; then
    tlsPort=$(free_port)
    tls=(--tls-listen "127.0.0.1:$tlsPort" --cert "$CERT" --key "$KEY")
  fi
  "$BIN/quorvel-service" --listen "127.0.0.1:$port" "${tls[@]}" --accounts "$ACCOUNTS" \
    --proxy-protocol-from 127.0.0.1/32 "${allow[@]}" "${extra[@]}" 2>"$DIR/service-$i.log" &
  PIDS+=($!)
  echo "$!" >>"$DIR/instance-pids"
  wait_port "127.0.0.1:$port"
  servers+="  server s$i 127.0.0.1:$port send-proxy check check-send-proxy inter 500ms fall 2 rise 2"$'
'
  if [ -n "$TLS_LISTEN" ]; then
    wait_port "127.0.0.1:$tlsPort"
    tlsServers+="  server t$i 127.0.0.1:$tlsPort send-proxy check check-send-proxy inter 500ms fall 2 rise 2"$'
'
  fi
done

# Watchdog connections are idle by design and held for hours: the client and server time-outs
# are long, and the service itself times out exchanges that stall. An instance that is gone is
# seen within a second (a check every half second, two failed in a row): its sessions are shut, so
# that the clients' watchdogs come back through a live one, and a connection that it refuses
# meanwhile is tried on another instance (redispatch at every retry) instead of failing.
cat >"$DIR/haproxy.cfg" <<CFG
global
  maxconn $(( ($(ulimit -n) - 100) / 2 ))
  log stderr format short local0 warning
defaults
  mode tcp
  log global
  timeout connect 5s
  timeout client 24h
  timeout server 24h
  retries 3
  option redispatch 1
frontend quorvel
  bind $LISTEN
  default_backend services
backend services
  balance leastconn
  default-server on-marked-down shutdown-sessions
$servers
CFG
# The TLS links pass through as bytes: the instances hold the certificate and make the TLS.
if [ -n "$TLS_LISTEN" ]; then
  cat >>"$DIR/haproxy.cfg" <<CFG
frontend quorvel-tls
  bind $TLS_LISTEN
  default_backend tls-services
backend tls-services
  balance leastconn
  default-server on-marked-down shutdown-sessions
$tlsServers
CFG
fi
haproxy -db -f "$DIR/haproxy.cfg" 2>"$DIR/haproxy.log" &
PIDS+=($!)
echo "$!" >"$DIR/haproxy-pid"
wait_port "$LISTEN"
tlsText=""
if [ -n "$TLS_LISTEN" ]; then
  wait_port "$TLS_LISTEN"
  tlsText=", TLS links on $TLS_LISTEN (certificate $CERT)"
fi
echo "cluster ready: HAProxy on $LISTEN$tlsText, $INSTANCES instances, accounts in $ACCOUNTS (logs in $DIR)"
if [ "$STOP_ON_EOF" = 1 ]; then
  cat >/dev/null
else
  wait
fi
