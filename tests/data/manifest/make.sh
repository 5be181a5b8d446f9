#!/usr/bin/env bash
# Remakes the signed manifest fixture with tools that are not the updater's own: OpenSSL signs it
# (RSASSA-PSS, SHA-1, salt length 8, the repository's test-only key) and vtpatch packs it:
#   tests/data/manifest/make.sh build/bin/vtpatch
# The files are committed, so the updater's check is tested against a signer it shares no code with.
set -euo pipefail
tool=$(realpath "${1:?usage: make.sh path/to/vtpatch}")
cd "$(dirname "$0")"
key=../../../keys/test-only-private.der

cat > signed.ini <<'INI'
[client]
readme.txt=cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e::0
INI
openssl dgst -sha1 -binary signed.ini > signed.ini.sha1
openssl pkeyutl -sign -inkey "$key" -keyform DER -in signed.ini.sha1 -out signed.ini.sig \
    -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:8 -pkeyopt digest:sha1
rm signed.ini.sha1
"$tool" pack signed.ini signed.ini._lzma2_
