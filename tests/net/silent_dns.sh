#!/usr/bin/env bash
# Runs the HTTP client's silent-name-server test in a private mount namespace whose
# resolv.conf names 127.0.0.1, where the test itself serves a name server that never answers.
# Skipped (77) where namespaces cannot be made (not root, no unshare).
set -u
test_program=$(realpath "$1")
[ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || { echo "silent_dns: needs root and unshare"; exit 77; }
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n' > "$conf"
TORVA_SILENT_DNS=1 unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && exec "$2" --gtest_filter=WebGetSilentDns.*' \
    sh "$conf" "$test_program"
