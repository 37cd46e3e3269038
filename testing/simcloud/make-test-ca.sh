#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for
# 127.0.0.1/localhost signed by it, for the simulated cloud's TLS mode.
# Also makes the key that signs the simulated cloud's packages.
# Usage: make-test-ca.sh OUTDIR   (writes ca.pem, server.pem, server.key,
#        package-key.pem, package-key.pub.pem and package-key.pub.b64, the
#        public key as one line of Base64 DER)
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Zelvo Desk test CA" \
  -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl ca.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out package-key.pem 2>/dev/null
openssl pkey -in package-key.pem -pubout -out package-key.pub.pem
openssl pkey -in package-key.pem -pubout -outform DER | base64 -w0 > package-key.pub.b64
touch .stamp
