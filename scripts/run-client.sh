#!/usr/bin/env bash
# Installs what building takes, builds the release preset and starts, from build/release/bin:
#  - the reference compression service on the client's built-in address (localhost:443), with the
#    demo account 1001 / password "demo" (binding port 443 needs root or the capability to do so);
#    it fetches from sites on this machine's loopback too, at ports from 1024 up, so that local test
#    pages work in the demo; it takes TLS links on localhost:$TLS_PORT (8443) with a throwaway
#    certificate made beside it (quorvel-service.crt, which a client trusts as it is);
#  - the client on its built-in defaults: the proxy on 127.0.0.1:4321, the settings page on
#    http://localhost:3344/, the diagnostic log in qvlogger.log beside it; its options name that
#    certificate as the service's (ServiceCertificate), so that HTTPS saving works once it is
#    turned on. An options file that names another one is left as it is.
# Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh run
TLS_PORT=${TLS_PORT:-8443}
cmake --preset release -DQV_SERVICE_TLS_PORT="$TLS_PORT"
cmake --build --preset release -j"$(nproc)"
bin=build/release/bin
# A certificate that is missing or ends within a day is made anew.
openssl x509 -checkend 86400 -noout -in "$bin/quorvel-service.crt" >/dev/null 2>&1 ||
  scripts/service-cert.sh "$bin/quorvel-service.crt" "$bin/quorvel-service.key"
cd "$bin"
# The client reads its options from its own folder, where the certificate lies too: a new options
# file gets the one line, an existing one only its empty ServiceCertificate line filled.
if [ ! -e QuorvelClient.ini ]; then
  printf 'ServiceCertificate:quorvel-service.crt\r\n' >QuorvelClient.ini
  chmod 600 QuorvelClient.ini
elif ! grep -q '^ServiceCertificate:[^[:space:]]' QuorvelClient.ini; then
  if grep -q '^ServiceCertificate:' QuorvelClient.ini; then
    sed -i 's/^ServiceCertificate:\r\?$/ServiceCertificate:quorvel-service.crt\r/' QuorvelClient.ini
  else
    printf 'ServiceCertificate:quorvel-service.crt\r\n' >>QuorvelClient.ini
  fi
fi
./quorvel-service --accounts quorvel-accounts.sqlite accounts add 1001 demo 100 >/dev/null
./quorvel-service --listen 127.0.0.1:443 --tls-listen "127.0.0.1:$TLS_PORT" --cert quorvel-service.crt \
  --key quorvel-service.key --accounts quorvel-accounts.sqlite --allow-site-net 127.0.0.0/8 \
  --allow-site-port 1024-65535 2>>quorvel-service.log &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
./QuorvelClient
