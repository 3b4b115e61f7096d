#!/usr/bin/env bash
# Makes a throwaway certificate and key for a self-run service's TLS links: ECDSA P-256, valid 30
# days, for localhost and 127.0.0.1 and any further names or IPv4 addresses given. A client of it
# trusts the certificate itself (it is its own authority).
#
#   scripts/service-cert.sh CERT KEY [NAME_OR_ADDRESS...]
set -euo pipefail
cert=$1 key=$2
shift 2
san="DNS:localhost,IP:127.0.0.1"
for n in "$@"; do
  if [[ $n =~ ^[0-9]+(\.[0-9]+){3}$ ]]; then san+=",IP:$n"; else san+=",DNS:$n"; fi
done
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout "$key" -out "$cert" \
  -subj "/CN=quorvel-service (throwaway)" -addext "subjectAltName=$san" -addext "basicConstraints=critical,CA:TRUE" \
  2>/dev/null
chmod 644 "$cert"
