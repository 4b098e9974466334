#!/bin/bash
# The shipped Windows images signed as a vendor signs them: a throwaway
# certificate authority and code-signing certificate, a build of the tree
# configured with the certificate and given its password in the
# environment; each image's Authenticode signature verifies against the
# authority, the password is nowhere in the build tree, and the signed DLL
# passes the DLL's own checks, its PDB still matching it.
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
} >certificates.log 2>&1 || { cat certificates.log; echo "FAIL: cannot make the certificates"; exit 1; }

{
  cmake -S "$source" -B build -DCMAKE_TOOLCHAIN_FILE="$source/cmake/clang-mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELBRIDGE_SIGNING_PKCS12="$work/signer.pfx" &&
    KELBRIDGE_SIGNING_PASSWORD=$password cmake --build build -j"$(nproc)"
} >build.log 2>&1 || { tail -30 build.log; echo "FAIL: the signed build failed"; exit 1; }

for image in kelbridge.dll kelbridge-trace.exe kelbridge-probe.exe; do
  said=$(osslsigncode verify -CAfile ca.pem -in "build/bin/$image" 2>&1) || true
  grep -q '^Signature verification: ok' <<<"$said" || fail "$image: $(tail -5 <<<"$said")"
  grep -q 'Message digest algorithm  *: SHA256' <<<"$said" || fail "$image is not signed with SHA-256"
done
grep -rqa -- "$password" build && fail "the password is written into the build tree"
bash "$source/tests/artifacts/check-dll.sh" "$work/build/bin/kelbridge.dll" "$@" || fail "the signed DLL fails its checks"

[ "$failures" = 0 ] && echo "kelbridge.dll and both tools are signed, and verify"
exit $((failures > 0))
