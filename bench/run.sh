#!/usr/bin/env bash
# Measures the client against Debian's tinyproxy and a direct connection, side by side, on loopback:
#   - requests per second for a 1 KiB and a 100 KiB page, 50 connections, one request each (wrk);
#   - MB/s for a 100 MiB download (curl), over plain HTTP and over HTTPS through a CONNECT tunnel;
#   - resident memory and threads with 100 downloads in flight, and CPU time per request;
#   - HTTPS pages through the client, tunnelled and decrypted: pages per second, CPU time per request,
#     and the extra time of the first request to a new host (bench/https_load.py).
# Rounds are interleaved (direct, tinyproxy, client, direct, ...) and medians are reported.
#
#   bench/run.sh                 # ROUNDS=5 DURATION=5 by default
#   ROUNDS=3 DURATION=3 bench/run.sh
#   WITH_LOG=1 bench/run.sh      # also measure the client with its logger running, and its
#                                # resident memory after MEMORY_REQUESTS (300000) requests
set -euo pipefail

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-4}
WITH_LOG=${WITH_LOG:-0}
MEMORY_REQUESTS=${MEMORY_REQUESTS:-300000}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
command -v tinyproxy >/dev/null || need+=(tinyproxy)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
command -v openssl >/dev/null || need+=(openssl)
[ -d /usr/share/doc/python3.11/html ] || need+=(python3.11-doc)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

echo "building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release -j6 >/dev/null)
BIN="$ROOT/build/release/bin"

WORK=$(mktemp -d /tmp/qvbench.XXXXXX)
chmod 755 "$WORK"  # nginx's workers run as another user and must read the site
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port [address]
  for _ in $(seq 200); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('${2:-127.0.0.1}',$1)))" && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}

# ---- the web site: nginx with a 1 KiB page, a 100 KiB page and a 100 MiB file -------------------
SITE_PORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/nginx/logs"
head -c 1024 /dev/zero | tr '\0' 'a' > "$WORK/www/1k.html"
python3 - "$WORK/www/100k.html" <<'PY'
import sys
line = "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.</p>\n"
text = "<html><body>\n" + line * (102400 // len(line))
text = text[:102400 - 15] + "</body></html>\n"
open(sys.argv[1], "w").write(text)
PY
head -c $((100 * 1024 * 1024)) /dev/urandom > "$WORK/www/100m.bin"
# HTTPS on port 443 (the one port the client tunnels to) of a loopback address of its own, with a
# throwaway certificate for that address.
TLS_IP=127.0.4.43
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout "$WORK/tls.key" -out "$WORK/tls.crt" \
  -subj "/CN=$TLS_IP" -addext "subjectAltName=IP:$TLS_IP" >/dev/null 2>&1
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
error_log $WORK/nginx/logs/error.log crit;
pid $WORK/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  types { text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$SITE_PORT reuseport backlog=4096;
    root $WORK/www;
  }
  server {
    listen $TLS_IP:443 ssl;
    ssl_certificate $WORK/tls.crt;
    ssl_certificate_key $WORK/tls.key;
    root $WORK/www;
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
wait_port "$SITE_PORT"
wait_port 443 "$TLS_IP"

# ---- tinyproxy ----------------------------------------------------------------------------------
TINY_PORT=$(free_port)
cat > "$WORK/tinyproxy.conf" <<CONF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 60
MaxClients 1000
Allow 127.0.0.1
LogFile "$WORK/tinyproxy.log"
LogLevel Critical
CONF
tinyproxy -d -c "$WORK/tinyproxy.conf" &
TINY_PID=$!
PIDS+=($TINY_PID)
wait_port "$TINY_PORT"

# ---- the client, in a folder of its own ---------------------------------------------------------
start_client() {  # folder, with logger (0/1); prints "pid port"
  local dir=$1 port settings
  mkdir -p "$dir"
  cp "$BIN/QuorvelClient" "$dir/"
  [ "$2" = 1 ] && cp "$BIN/qvlogger" "$dir/"
  port=$(free_port); settings=$(free_port)
  printf 'Port:%s\r\nSettingsPort:%s\r\n' "$port" "$settings" > "$dir/QuorvelClient.ini"
  (cd "$dir" && exec ./QuorvelClient >/dev/null 2>&1) &
  echo "$! $port"
}
read -r QV_PID QV_PORT < <(start_client "$WORK/client" 0)
PIDS+=($QV_PID)
wait_port "$QV_PORT"
if [ "$WITH_LOG" = 1 ]; then
  read -r QVL_PID QVL_PORT < <(start_client "$WORK/client-log" 1)
  PIDS+=($QVL_PID)
  wait_port "$QVL_PORT"
fi

SITE="127.0.0.1:$SITE_PORT"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk against one target; prints "requests/s requests". Answers other than 2xx are not counted.
wrk_run() {  # port path
  BENCH_SITE=$SITE BENCH_PATH=$2 wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" \
    -s "$HERE/absolute.lua" "http://127.0.0.1:$1/" > "$WORK/wrk.out" 2>&1
  if grep -q 'Non-2xx' "$WORK/wrk.out"; then
    echo "warning: $(grep 'Non-2xx' "$WORK/wrk.out") on port $1" >&2
  fi
  awk '/requests in/ {n=$1} /Non-2xx/ {bad=$NF} /Requests\/sec/ {r=$2}
       END {printf "%.0f %d\n", (n > 0 ? r * (n - bad) / n : 0), n - bad}' "$WORK/wrk.out"
}
# curl for the 100 MiB file; prints MB/s (10^6 bytes)
curl_run() {  # proxy port, or "direct"
  local proxy=()
  [ "$1" != direct ] && proxy=(-x "http://127.0.0.1:$1")
  curl -s -o /dev/null "${proxy[@]}" -w '%{http_code} %{size_download} %{speed_download}\n' "http://$SITE/100m.bin" |
    awk -v want=$((100 * 1024 * 1024)) '{ if ($1 != 200 || $2 != want) print "warning: incomplete download" > "/dev/stderr";
                                          printf "%.0f\n", $3 / 1e6 }'
}

# The same file over HTTPS, the proxies tunnelling with CONNECT; prints MB/s
curl_tls_run() {  # proxy port, or "direct"
  local proxy=()
  [ "$1" != direct ] && proxy=(-x "http://127.0.0.1:$1")
  curl -s -o /dev/null --cacert "$WORK/tls.crt" "${proxy[@]}" -w '%{http_code} %{size_download} %{speed_download}\n' \
    "https://$TLS_IP/100m.bin" |
    awk -v want=$((100 * 1024 * 1024)) '{ if ($1 != 200 || $2 != want) print "warning: incomplete HTTPS download" > "/dev/stderr";
                                          printf "%.0f\n", $3 / 1e6 }'
}

declare -A TARGET_PORT=([direct]=$SITE_PORT [tinyproxy]=$TINY_PORT [client]=$QV_PORT)
TARGETS=(direct tinyproxy client)
if [ "$WITH_LOG" = 1 ]; then TARGET_PORT[client+log]=$QVL_PORT; TARGETS+=(client+log); fi
declare -A PID_OF=([tinyproxy]=$TINY_PID [client]=$QV_PID)
[ "$WITH_LOG" = 1 ] && PID_OF[client+log]=$QVL_PID

# Each entry point of the log writes at most 10,000,000 lines per run, which the logged client
# reaches within seconds at these rates; from then on it logs a small part of each request. So that
# every measurement of client+log has the whole log on, as a freshly started program, it is started
# afresh before each; with DURATION=2 a run of 1 KiB pages stays below the limit on this machine.
restart_logged() {
  kill "$QVL_PID" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$QVL_PID" 2>/dev/null || break; sleep 0.05; done
  rm -rf "$WORK/client-log"
  read -r QVL_PID QVL_PORT < <(start_client "$WORK/client-log" 1)
  PIDS+=($QVL_PID)
  wait_port "$QVL_PORT"
  TARGET_PORT[client+log]=$QVL_PORT
  PID_OF[client+log]=$QVL_PID
  # Warmed up like the others, which have served the earlier rounds: its request threads exist.
  local curls
  for _ in 1 2 3; do
    curls=()
    for _ in $(seq "$CONNECTIONS"); do
      curl -s -o /dev/null -x "http://127.0.0.1:$QVL_PORT" "http://$SITE/1k.html" &
      curls+=($!)
    done
    wait "${curls[@]}"
  done
}

RESULTS="$WORK/results"
: > "$RESULTS"
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS"
  for page in /1k.html /100k.html; do
    for t in "${TARGETS[@]}"; do
      [ "$t" = client+log ] && restart_logged
      before=0
      [ -n "${PID_OF[$t]:-}" ] && before=$(cpu_ticks "${PID_OF[$t]}")
      read -r rps n < <(wrk_run "${TARGET_PORT[$t]}" "$page")
      if [ -n "${PID_OF[$t]:-}" ]; then
        after=$(cpu_ticks "${PID_OF[$t]}")
        # CPU microseconds per request, from the kernel's clock ticks.
        echo "cpu $page $t $(awk -v a="$after" -v b="$before" -v n="$n" -v hz="$(getconf CLK_TCK)" \
          'BEGIN {printf "%.1f", (a - b) / hz * 1e6 / n}')" >> "$RESULTS"
      fi
      echo "rps $page $t $rps" >> "$RESULTS"
    done
  done
  for t in "${TARGETS[@]}"; do
    [ "$t" = client+log ] && restart_logged
    if [ "$t" = direct ]; then mbs=$(curl_run direct); else mbs=$(curl_run "${TARGET_PORT[$t]}"); fi
    echo "mbs 100m $t $mbs" >> "$RESULTS"
    if [ "$t" = direct ]; then mbs=$(curl_tls_run direct); else mbs=$(curl_tls_run "${TARGET_PORT[$t]}"); fi
    echo "mbs tls $t $mbs" >> "$RESULTS"
  done
done

# Memory and threads with 100 downloads in flight (each held to 1 MB/s).
inflight() {  # target
  local curls=() rss threads
  for _ in $(seq 100); do
    curl -s -o /dev/null --limit-rate 1M -x "http://127.0.0.1:${TARGET_PORT[$1]}" "http://$SITE/100m.bin" &
    curls+=($!)
  done
  sleep 3
  rss=$(awk '/VmRSS/ {print $2}' "/proc/${PID_OF[$1]}/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/${PID_OF[$1]}/status")
  kill "${curls[@]}" 2>/dev/null || true
  wait "${curls[@]}" 2>/dev/null || true
  echo "$1: resident $((rss / 1024)) MiB, $threads threads with 100 downloads in flight"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
value() { awk -v k="$1" -v p="$2" -v t="$3" '$1==k && $2==p && $3==t {print $4}' "$RESULTS" | median; }

echo
echo "medians of $ROUNDS interleaved rounds ($CONNECTIONS connections, $THREADS wrk threads, ${DURATION}s each)"
for page in /1k.html /100k.html; do
  printf '%-10s requests/s:' "$page"
  for t in "${TARGETS[@]}"; do printf '  %s %s' "$t" "$(value rps "$page" "$t")"; done
  printf '   client/tinyproxy %s  client/direct %s' \
    "$(ratio "$(value rps "$page" client)" "$(value rps "$page" tinyproxy)")" \
    "$(ratio "$(value rps "$page" client)" "$(value rps "$page" direct)")"
  [ "$WITH_LOG" = 1 ] && printf '  client+log/tinyproxy %s' "$(ratio "$(value rps "$page" client+log)" "$(value rps "$page" tinyproxy)")"
  echo
done
printf '%-10s MB/s:      ' "100 MiB"
for t in "${TARGETS[@]}"; do printf '  %s %s' "$t" "$(value mbs 100m "$t")"; done
printf '   client/tinyproxy %s  client/direct %s' \
  "$(ratio "$(value mbs 100m client)" "$(value mbs 100m tinyproxy)")" \
  "$(ratio "$(value mbs 100m client)" "$(value mbs 100m direct)")"
[ "$WITH_LOG" = 1 ] && printf '  client+log/tinyproxy %s' "$(ratio "$(value mbs 100m client+log)" "$(value mbs 100m tinyproxy)")"
echo
printf '%-10s MB/s:      ' "HTTPS"
for t in "${TARGETS[@]}"; do printf '  %s %s' "$t" "$(value mbs tls "$t")"; done
printf '   client/tinyproxy %s  client/direct %s' \
  "$(ratio "$(value mbs tls client)" "$(value mbs tls tinyproxy)")" \
  "$(ratio "$(value mbs tls client)" "$(value mbs tls direct)")"
[ "$WITH_LOG" = 1 ] && printf '  client+log/tinyproxy %s' "$(ratio "$(value mbs tls client+log)" "$(value mbs tls tinyproxy)")"
echo
for page in /1k.html /100k.html; do
  printf '%-10s CPU us/request:' "$page"
  for t in "${TARGETS[@]}"; do [ "$t" = direct ] || printf '  %s %s' "$t" "$(value cpu "$page" "$t")"; done
  echo
done
for t in tinyproxy client; do inflight "$t"; done

# The logged client's memory once it has served MEMORY_REQUESTS requests (1 KiB pages): what the log
# and the allocator keep after a long run.
if [ "$WITH_LOG" = 1 ]; then
  restart_logged
  served=0
  while [ "$served" -lt "$MEMORY_REQUESTS" ]; do
    read -r _ n < <(wrk_run "$QVL_PORT" /1k.html)
    [ "$n" -gt 0 ] || break
    served=$((served + n))
  done
  sleep 1
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$QVL_PID/status")
  log_bytes=$(cat "$WORK/client-log"/qvlogger.log* | wc -c)
  echo "client+log: resident $((rss / 1024)) MiB after $served requests; $((log_bytes / 1048576)) MiB of log kept"
fi

# HTTPS pages through the client, tunnelled and decrypted (the client and service built for it, the
# browser tests' documentation site).
echo
ROUNDS=$ROUNDS /usr/bin/python3 "$HERE/https_load.py"
