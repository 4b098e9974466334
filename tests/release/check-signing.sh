#!/bin/bash
# The shipped Windows images signed as a vendor signs them: a throwaway
# certificate authority, code-signing certificate, RFC 3161 time-stamping
# authority (tsa_server.py) and OpenPGP key, a build of the tree
# configured with them and given the certificate's password in the
# environment; each image's Authenticode signature and its timestamp
# verify against the authorities, the password is nowhere in the build
# tree, the signed DLL passes the DLL's own checks, its PDB still matching
# it, and the release archive's and the source archive's own signatures
# and the archive's SHA256SUMS.asc verify with gpg.  A timestamp server that cannot be reached fails the
# build, and signing configured with none is refused unless asked for.
# Usage: check-signing.sh SOURCE_DIR CHECK_DLL_ARGS...
#   (the arguments of check-dll.sh after the DLL: golden table and tools)
set -euo pipefail
source=$1
shift
work=$(mktemp -d /tmp/kelbridge-signing-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

password="throwaway-$RANDOM-$RANDOM"
cd "$work"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=kelbridge test authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=kelbridge test signer"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 -extfile signer.ext
  openssl pkcs12 -export -out signer.pfx -inkey signer.key -in signer.pem -certfile ca.pem -passout "pass:$password"
  # The time-stamping authority's certificate, from an authority of its own.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa-ca.key -out tsa-ca.pem -days 2 -subj "/CN=kelbridge test TSA authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=kelbridge test TSA"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext
  openssl x509 -req -in tsa.csr -CA tsa-ca.pem -CAkey tsa-ca.key -CAcreateserial -out tsa.pem -days 2 -extfile tsa.ext
  echo 01 >tsa.serial
  printf '[ tsa ]\ndefault_tsa = throwaway\n[ throwaway ]\nserial = %s\nsigner_digest = sha256\n' "$work/tsa.serial" >tsa.cnf
  printf 'default_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\ness_cert_id_alg = sha256\n' >>tsa.cnf
  # The OpenPGP key, in a keyring of this test's own.
  export GNUPGHOME=$work/gnupg
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --passphrase '' --quick-generate-key "kelbridge test release <release@example.invalid>" ed25519 sign 1d
} >certificates.log 2>&1 || { cat certificates.log; echo "FAIL: cannot make the certificates"; exit 1; }
gpg_key=$(gpg --batch --list-keys --with-colons | awk -F: '$1 == "fpr" { print $10; exit }')

# tsa.key, tsa.pem and its authority's certificate as ca.pem, where the
# server reads them.
mkdir tsa && cp tsa.key tsa.pem tsa.cnf tsa/ && cp tsa-ca.pem tsa/ca.pem
python3 "$source/tests/release/tsa_server.py" "$work/tsa" >tsa.port 2>tsa.log &
tsa_pid=$!
trap 'kill $tsa_pid 2>/dev/null; gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s tsa.port ] && break; sleep 0.1; done
timestamp_url=http://127.0.0.1:$(cat tsa.port)

{
  cmake -S "$source" -B build -DCMAKE_TOOLCHAIN_FILE="$source/cmake/clang-mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELBRIDGE_SIGNING_PKCS12="$work/signer.pfx" \
    -DKELBRIDGE_SIGNING_TIMESTAMP_URL="$timestamp_url" -DKELBRIDGE_RELEASE_GPG_KEY="$gpg_key" &&
    KELBRIDGE_SIGNING_PASSWORD=$password cmake --build build -j"$(nproc)" &&
    (cd build && cpack --config CPackConfig.cmake)
} >build.log 2>&1 || { tail -30 build.log; echo "FAIL: the signed build failed"; exit 1; }

for image in kelbridge.dll kelbridge-trace.exe kelbridge-probe.exe; do
  # As docs/releasing.md verifies: the signature and its timestamp.
  said=$(osslsigncode verify -CAfile ca.pem -TSA-CAfile tsa-ca.pem -in "build/bin/$image" 2>&1) || true
  grep -q '^Signature verification: ok' <<<"$said" || fail "$image: $(tail -5 <<<"$said")"
  grep -q '^Timestamp Server Signature verification: ok' <<<"$said" || fail "$image has no timestamp that verifies: $said"
  grep -q 'Message digest algorithm  *: SHA256' <<<"$said" || fail "$image is not signed with SHA-256"
done
grep -rqa -- "$password" build && fail "the password is written into the build tree"
bash "$source/tests/artifacts/check-dll.sh" "$work/build/bin/kelbridge.dll" "$@" || fail "the signed DLL fails its checks"

# The archive's own signature beside it, checked as docs/releasing.md
# says, before unpacking; then SHA256SUMS and its signature inside, with
# only the public key.
archive=$(ls build/release/*.zip)
said=$(gpg --batch --verify "$archive.asc" "$archive" 2>&1) || fail "gpg --verify $(basename "$archive").asc: $said"
grep -q "Good signature" <<<"$said" || fail "gpg says of the archive: $said"
cp "$archive" tampered.zip && printf 'x' >>tampered.zip
gpg --batch --verify "$archive.asc" tampered.zip >/dev/null 2>&1 && fail "the archive's signature verifies a changed archive"
cmake --build build --target source-archive >source-archive.log 2>&1 || fail "the source archive: $(tail -3 source-archive.log)"
source_archive=$(ls build/release/*-source.tar.gz)
said=$(gpg --batch --verify "$source_archive.asc" "$source_archive" 2>&1) && grep -q "Good signature" <<<"$said" ||
  fail "gpg --verify $(basename "$source_archive").asc: $said"
mkdir unpacked
(cd unpacked && cmake -E tar xf ../build/release/*.zip) || fail "the signed release archive does not unpack"
said=$(cd unpacked && gpg --batch --verify SHA256SUMS.asc SHA256SUMS 2>&1) || fail "gpg --verify SHA256SUMS.asc: $said"
grep -q "Good signature" <<<"$said" || fail "gpg says: $said"
(cd unpacked && sha256sum --quiet -c SHA256SUMS) || fail "the signed archive's files do not match SHA256SUMS"

# A timestamp server that cannot be reached: the signing fails, and with
# it the build, rather than leaving the DLL signed without a timestamp.
rm -f build/bin/kelbridge.dll
said=$({ cmake -S "$source" -B build -DKELBRIDGE_SIGNING_TIMESTAMP_URL=http://127.0.0.1:1 &&
  KELBRIDGE_SIGNING_PASSWORD=$password cmake --build build --target kelbridge; } 2>&1) &&
  fail "the build went on with no timestamp server to reach"
grep -q "RFC 3161 timestamping failed" <<<"$said" || fail "the failed signing does not say why: $(tail -5 <<<"$said")"
if [ -e build/bin/kelbridge.dll ]; then
  said=$(osslsigncode verify -CAfile ca.pem -TSA-CAfile tsa-ca.pem -in build/bin/kelbridge.dll 2>&1) || true
  grep -q '^Signature verification: ok' <<<"$said" && ! grep -q '^Timestamp Server Signature verification: ok' <<<"$said" &&
    fail "a DLL is left signed without its timestamp"
fi

# Signing configured without a timestamp server is refused when the
# build is configured, unless asked for by name.
unstamped=(-S "$source" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/clang-mingw-w64-x86_64.cmake" -DBUILD_TESTING=OFF
  -DKELBRIDGE_SIGNING_PKCS12="$work/signer.pfx")
said=$(cmake "${unstamped[@]}" -B no-timestamp 2>&1) && fail "signing without a timestamp server was configured in silence"
# (CMake folds the message's lines.)
grep -q "needs a timestamp server: set KELBRIDGE_SIGNING_TIMESTAMP_URL" <<<"$(tr -s ' \n' ' ' <<<"$said")" ||
  fail "signing without a timestamp server is refused without the reason: $said"
cmake "${unstamped[@]}" -B no-timestamp-asked -DKELBRIDGE_SIGNING_WITHOUT_TIMESTAMP=ON >no-timestamp.log 2>&1 ||
  fail "signing without a timestamp is refused even when asked for: $(tail -5 no-timestamp.log)"

[ "$failures" = 0 ] && echo "kelbridge.dll and both tools are signed with timestamps, the archive and SHA256SUMS with OpenPGP, and all verify"
exit $((failures > 0))
