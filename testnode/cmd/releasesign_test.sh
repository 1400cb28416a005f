#!/bin/sh
# velkor-release-sign: a new key prints its public half, an existing key file is
# never written over, and a signed manifest names the program's size and SHA-256.
set -eu
tool=$1
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
pub=$("$tool" --new-key "$d/key")
[ "${#pub}" -eq 44 ] || { echo "public key: $pub"; exit 1; }
[ "$(stat -c %a "$d/key")" = 600 ] || { echo "key file mode"; exit 1; }
if "$tool" --new-key "$d/key" 2>/dev/null; then echo "key written over"; exit 1; fi
printf 'a test program' > "$d/Velkor.exe"
sha=$(sha256sum "$d/Velkor.exe" | cut -d' ' -f1)
out=$("$tool" --key "$d/key" --code 6 --name 0.6.0 "$d/Velkor.exe")
case "$out" in
  "{\"versionCode\":6,\"versionName\":\"0.6.0\",\"size\":14,\"sha256\":\"$sha\",\"signature\":\""*) ;;
  *) echo "manifest: $out"; exit 1 ;;
esac
if "$tool" --key "$d/key" --code 0 --name 0.6.0 "$d/Velkor.exe" 2>/dev/null; then echo "bad code signed"; exit 1; fi
echo ok
