#!/usr/bin/env bash
# The signed Windows package, made by scripts/package-windows.sh with a code-signing
# certificate of a CA made here (PKCS#12 with a password): the installer, the uninstaller it
# writes and the program verify against that CA with the expected signer, and one byte changed
# in any of them is refused; Microsoft's WebView2 loader keeps its own signature; the signed
# program keeps its resources and still starts under Wine; the signed installer installs and
# uninstalls as the unsigned one does. A certificate not for code signing, an expired one and a
# wrong password are each refused with one sentence, before anything is packed. A key and
# certificate on a PKCS#11 token (SoftHSM) sign as well. Neither secret reaches a command line.
#   signed_package_test.sh SOURCE_DIR BUILD_DIR
# Packs BUILD_DIR's own program (a built Windows build tree) rather than building a release.
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in openssl osslsigncode makensis wine python3 wrestool icotool xdotool softhsm2-util pkcs11-tool; do
  command -v "$tool" >/dev/null || fail "$tool is missing; scripts/install-deps.sh --all installs it"
done
[ -f "$build/src/app/SolvaneRoleplayLauncher.exe" ] || fail "the Windows program is not built in $build"

start=$(date +%s.%N)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
password='Corr3ct horse; battery $taple'
printf '%s\n' "$password" >password.txt
printf 'not the password\n' >wrong-password.txt

# A CA, and certificates it issues through `openssl ca`, which can date them in the past.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test Signing CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
mkdir ca-db
: >ca-db/index.txt
cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $work/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
certificate = $work/ca.pem
private_key = $work/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[codesign]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
CNF
echo 01 >ca-db/serial
issue() { # NAME EXTENSIONS START END
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl ca -batch -config ca.cnf -extensions "$2" -startdate "$3" -enddate "$4" -in "$1.csr" -out "$1.pem" \
    >/dev/null 2>&1 || fail "openssl ca could not issue $1"
  openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -certfile ca.pem -passout file:password.txt -out "$1.p12"
}
now=$(date -u +%s)
stamp() { date -u -d "@$1" +%Y%m%d%H%M%SZ; }
issue "Test Community Code Signing" codesign "$(stamp $((now - 3600)))" "$(stamp $((now + 86400)))"
issue "Test Community Web Server" server "$(stamp $((now - 3600)))" "$(stamp $((now + 86400)))"
issue "Test Community Old Code Signing" codesign "$(stamp $((now - 3 * 86400)))" "$(stamp $((now - 86400)))"
good="$work/Test Community Code Signing.p12"

package() { # OPTION... DEPLOYMENT [OUTPUT]
  SLV_PACKAGE_BUILD_DIR=$build SLV_PACKAGE_REUSE_BUILD=1 "$source_dir/scripts/package-windows.sh" "$@"
}
deployment=$source_dir/deploy/example.json

# Refusals: one sentence each, and never the password.
refused() { # SENTENCE_PATTERN OPTION...
  local pattern=$1 status=0
  shift
  package --unsigned-releases "$@" "$deployment" "$work/refused" >"$work/out.txt" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "packing with $* was not refused"
  grep -Eq "^package-windows.sh: $pattern$" "$work/out.txt" || fail "packing with $* was refused with: $(cat "$work/out.txt")"
  ! grep -qF "$password" "$work/out.txt" || fail "the password appears in the output of packing with $*"
  [ ! -e "$work/refused" ] || [ -z "$(ls -A "$work/refused")" ] || fail "packing with $* left an installer"
  echo "refused: $(sed 's/^package-windows.sh: //' "$work/out.txt")"
}
refused "the certificate in .*Web Server\.p12 is not for code signing \(it has no extendedKeyUsage codeSigning\); get a code-signing certificate\." \
  --sign-pkcs12 "$work/Test Community Web Server.p12" --sign-password-file password.txt
refused "the certificate in .*Old Code Signing\.p12 expired on [-0-9]+ [:0-9]+ UTC, so Windows would not trust its signatures; renew it\." \
  --sign-pkcs12 "$work/Test Community Old Code Signing.p12" --sign-password-file password.txt
refused "the password in .*wrong-password\.txt does not open .*Code Signing\.p12 \(a wrong password, or not a PKCS#12 file\)\." \
  --sign-pkcs12 "$good" --sign-password-file wrong-password.txt
refused "no code-signing certificate given, .* or --unsigned-program" --sign-timestamp http://127.0.0.1:9/

# The secret reaches no command line: every process's is watched while a package is made.
watcher=""
watch_for() { # SECRET_FILE
  : >"$work/seen.txt"
  (
    while :; do
      # The pattern comes from the file, so this grep's own command line holds no secret.
      grep -alFf "$1" /proc/[0-9]*/cmdline 2>/dev/null >>"$work/seen.txt" || true
      sleep 0.1
    done
  ) &
  watcher=$!
}
stop_watching() { # SECRET_FILE LOG
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  watcher=""
  [ ! -s "$work/seen.txt" ] || fail "the secret in $1 appeared in a command line: $(cat "$work/seen.txt")"
  ! grep -qFf "$1" "$2" || fail "the secret in $1 appears in the packing log"
}
trap 'if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

# The signed package, options in any order before the deployment file.
pack_start=$(date +%s.%N)
watch_for "$work/password.txt"
installer=$(package --sign-password-file "$work/password.txt" --unsigned-releases --sign-pkcs12 "$good" \
  "$deployment" "$work/dist" 2>"$work/pack.log") || fail "packing failed: $(cat "$work/pack.log")"
stop_watching "$work/password.txt" "$work/pack.log"
echo "signed package made in $(echo "$(date +%s.%N) - $pack_start" | bc) s: $installer"
[ -f "$installer" ] || fail "no installer at $installer"

mkdir installed
"$here/installer_test.sh" "$installer" "$work/installed"

verified() { # FILE
  local out
  out=$(osslsigncode verify -CAfile "$work/ca.pem" -in "$1" 2>&1) || fail "$(basename "$1") does not verify: $out"
  grep -q '^Signature verification: ok' <<<"$out" || fail "$(basename "$1") does not verify: $out"
  grep -q 'Subject: /CN=Test Community Code Signing$' <<<"$out" || fail "$(basename "$1") is not signed by the test certificate: $out"
  grep -q 'Message digest algorithm *: SHA256' <<<"$out" || fail "$(basename "$1") is not signed with SHA-256"
  # One byte changed anywhere the signature covers must break it.
  cp "$1" "$work/tampered.exe"
  local at=$(($(stat -c %s "$1") / 3))
  local byte=$(od -An -tu1 -j "$at" -N1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $(((byte + 1) % 256)))" | dd of="$work/tampered.exe" bs=1 seek="$at" conv=notrunc status=none
  cmp -s "$1" "$work/tampered.exe" && fail "the byte was not changed"
  if out=$(osslsigncode verify -CAfile "$work/ca.pem" -in "$work/tampered.exe" 2>&1); then
    fail "$(basename "$1") with one byte changed still verifies"
  fi
  grep -q 'MISMATCH' <<<"$out" || fail "$(basename "$1") with one byte changed is refused, but not for its digest: $out"
  echo "$(basename "$1"): signed by CN=Test Community Code Signing, verified; one byte changed is refused"
}
verified "$installer"
verified installed/uninstall.exe
verified installed/SolvaneRoleplayLauncher.exe

# The same key and certificate on a token (SoftHSM, a real PKCS#11 module), the certificate read
# from the token and checked from the program's signature, the PIN from a file.
softhsm=/usr/lib/softhsm/libsofthsm2.so
engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"/\1/p')/pkcs11.so
[ -f "$softhsm" ] || fail "SoftHSM's PKCS#11 module is missing at $softhsm; scripts/install-deps.sh --all installs softhsm2"
[ -f "$engine" ] || fail "OpenSSL's PKCS#11 engine is missing at $engine; scripts/install-deps.sh --all installs libengine-pkcs11-openssl"
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir tokens
echo "directories.tokendir = $work/tokens" >"$SOFTHSM2_CONF"
printf '4711\n' >pin.txt
softhsm2-util --init-token --free --label Community --pin 4711 --so-pin 8080 >/dev/null
softhsm2-util --import "Test Community Code Signing.key" --token Community --label signing --id 01 --pin 4711 >/dev/null
openssl x509 -in "Test Community Code Signing.pem" -outform DER -out signing.der
pkcs11-tool --module "$softhsm" --token-label Community --login --pin 4711 --write-object signing.der --type cert \
  --id 01 --label signing >/dev/null 2>&1 || fail "pkcs11-tool could not put the certificate on the token"
watch_for "$work/pin.txt"
token_installer=$(package --sign-pkcs11-module "$softhsm" --sign-pkcs11-engine "$engine" --unsigned-releases \
  --sign-key 'pkcs11:token=Community;object=signing;type=private' --sign-password-file pin.txt \
  --sign-pkcs11-cert 'pkcs11:token=Community;object=signing;type=cert' "$deployment" "$work/token-dist" 2>"$work/pack.log") ||
  fail "packing with the token failed: $(cat "$work/pack.log")"
stop_watching "$work/pin.txt" "$work/pack.log"
out=$(osslsigncode verify -CAfile "$work/ca.pem" -in "$token_installer" 2>&1) || fail "the token's installer does not verify: $out"
grep -q 'Subject: /CN=Test Community Code Signing$' <<<"$out" || fail "the token's installer is not signed by the test certificate"
echo "signed with the token through PKCS#11: the installer verifies"

# Microsoft's loader is shipped as Microsoft signed it. Without Microsoft's root here, the chain
# cannot be checked; the signature must be there, name Microsoft and match the file.
cmp -s installed/WebView2Loader.dll "$build/src/app/WebView2Loader.dll" || fail "the installed WebView2Loader.dll is not the SDK's"
out=$(osslsigncode verify -in installed/WebView2Loader.dll 2>&1 || true)
grep -q 'Subject: /C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft Corporation' <<<"$out" ||
  fail "WebView2Loader.dll is not signed by Microsoft: $out"
current=$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n1)
[ -n "$current" ] && [ "$current" = "$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n1)" ] ||
  fail "WebView2Loader.dll no longer matches Microsoft's signature: $out"
echo "WebView2Loader.dll: Microsoft's signature present and matching"

# The signed program keeps its resources and still starts (and says the runtime is missing).
python3 "$here/program_resources_test.py" installed/SolvaneRoleplayLauncher.exe
"$here/program_test.sh" installed/SolvaneRoleplayLauncher.exe "$build/wine-prefix-signed"
echo "signed package test: $(echo "$(date +%s.%N) - $start" | bc) s"
