#!/usr/bin/env bash
# Runs a command with host keys that the openssl tool made, as a user's
# OpenSSL-based tools would leave them:
#
#   with_openssl_keys.sh -- COMMAND [ARGS...]
#
# DDMS_OPENSSL_KEYS names a folder with pkcs1/adbkey ("BEGIN RSA PRIVATE
# KEY") and pkcs8/adbkey ("BEGIN PRIVATE KEY"), 2048-bit RSA, no adbkey.pub;
# removed afterwards. A pair that COMMAND leaves in made-here/ must be one
# that OpenSSL finds consistent and whose adbkey.pub adb derives from the
# private half. Exits with COMMAND's exit code, or 1 when that check fails.
set -u
[[ "${1:-}" == "--" ]] || { echo "with_openssl_keys.sh: missing -- before the command" >&2; exit 2; }
shift
command -v openssl >/dev/null || { echo "with_openssl_keys.sh: no openssl tool (Debian: openssl)" >&2; exit 2; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/ddms-openssl-keys.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/pkcs1" "$dir/pkcs8"
openssl genrsa -traditional -out "$dir/pkcs1/adbkey" 2048 2>/dev/null &&
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/pkcs8/adbkey" 2>/dev/null ||
  { echo "with_openssl_keys.sh: openssl failed" >&2; exit 1; }
grep -q "BEGIN RSA PRIVATE KEY" "$dir/pkcs1/adbkey" && grep -q "BEGIN PRIVATE KEY" "$dir/pkcs8/adbkey" ||
  { echo "with_openssl_keys.sh: unexpected key forms" >&2; exit 1; }
export DDMS_OPENSSL_KEYS=$dir
"$@"
rc=$?
made=$dir/made-here
if [[ -f $made/adbkey ]]; then
  if ! openssl rsa -check -noout -in "$made/adbkey" >/dev/null 2>&1; then
    echo "with_openssl_keys.sh: OpenSSL finds the key made here inconsistent" >&2
    rc=1
  fi
  if [[ "$(adb pubkey "$made/adbkey" 2>/dev/null | cut -d' ' -f1)" != "$(cut -d' ' -f1 "$made/adbkey.pub")" ]]; then
    echo "with_openssl_keys.sh: adb derives another public key from the key made here" >&2
    rc=1
  fi
fi
exit "$rc"
