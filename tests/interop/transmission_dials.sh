#!/usr/bin/env bash
# transmission never dials loopback addresses: run the case where it connects to us in a
# network namespace of our own, whose loopback device carries two more addresses. Nothing
# leaves the namespace. Skips (77) where namespaces cannot be made.
#   transmission_dials.sh <torva binary>   (the test program sits in the same build tree)
set -euo pipefail
program="$(dirname "$1")/../../tests/interop_peer_interop_test"
[ -x "$program" ] || { echo "no interop test program beside $1"; exit 1; }
command -v transmission-cli >/dev/null || { echo "transmission-cli missing"; exit 77; }
unshare -n true 2>/dev/null || { echo "no network namespaces here"; exit 77; }
exec unshare -n sh -c '
  ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.2/32 dev lo &&
  TORVA_TEST_BIND=10.77.0.1 TORVA_TEST_PARTNER=10.77.0.2 exec "$0" --gtest_filter="PartnerInNamespace.*"' "$program"
