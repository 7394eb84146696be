#!/usr/bin/env bash
# torva get against a real seed (libtorrent, run by peer_partner.py) on loopback: a whole
# download, a continued one that fetches only what is missing, Ctrl-C, and bad usage.
#   torva_get.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
seed_pid=""
more_pids=()
cleanup() {
  [ -n "$seed_pid" ] && kill "$seed_pid" 2>/dev/null || true
  for pid in "${more_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/seed"
head -c 5000000 /dev/urandom > "$work/seed/data.bin"
mktorrent -l 18 -a http://127.0.0.1:1/announce -o "$work/t.torrent" "$work/seed/data.bin" > /dev/null
/usr/bin/python3 "$here/peer_partner.py" --client libtorrent --torrent "$work/t.torrent" --save "$work/seed" \
  --mode seed --time-limit 120 > "$work/seed.out" 2>&1 &
seed_pid=$!
for _ in $(seq 1 100); do grep -q '^READY' "$work/seed.out" && break; sleep 0.1; done
port=$(awk '/^PORT/{print $2; exit}' "$work/seed.out")
[ -n "$port" ] || fail "the seed did not start: $(cat "$work/seed.out")"

# A whole download.
mkdir "$work/one"
"$torva" get -q --peer "127.0.0.1:$port" -d "$work/one" "$work/t.torrent" || fail "get exited $?"
cmp -s "$work/one/data.bin" "$work/seed/data.bin" || fail "the downloaded file differs"
[ ! -e "$work/one/data.bin.partial" ] || fail "the partial name stayed"

# A download that continues: the first half is already there under the partial name.
mkdir "$work/two"
head -c 2621440 "$work/seed/data.bin" > "$work/two/data.bin.partial"
"$torva" get --peer "127.0.0.1:$port" -d "$work/two" "$work/t.torrent" 2> "$work/two.err" || fail "continued get: $(cat "$work/two.err")"
cmp -s "$work/two/data.bin" "$work/seed/data.bin" || fail "the continued file differs"
fetched=$(sed -n 's/.*(\([0-9]*\) bytes fetched).*/\1/p' "$work/two.err")
[ -n "$fetched" ] && [ "$fetched" -le 2378560 ] || fail "continued get fetched ${fetched:-?} bytes: $(cat "$work/two.err")"

# Ctrl-C: a download that cannot progress stops at once, incomplete, files kept.
mkdir "$work/three"
"$torva" get --no-peer -d "$work/three" "$work/t.torrent" 2> "$work/three.err" &
get_pid=$!
sleep 1
kill -INT "$get_pid"
set +e
wait "$get_pid"
code=$?
set -e
[ "$code" -eq 1 ] || fail "interrupted get exited $code"
grep -q "run the same command again to continue" "$work/three.err" || fail "no stop line: $(cat "$work/three.err")"
[ -e "$work/three/data.bin.partial" ] || fail "the partial file is gone"

# Three seeds at once, throttled to 1 MB/s each so that the download takes seconds, one of
# them killed while torva is under way: the others finish it.
ports=()
for n in 1 2 3; do
  /usr/bin/python3 "$here/peer_partner.py" --client libtorrent --torrent "$work/t.torrent" --save "$work/seed" \
    --mode seed --upload-limit 1000000 --time-limit 120 > "$work/seed$n.out" 2>&1 &
  more_pids+=($!)
done
for n in 1 2 3; do
  for _ in $(seq 1 100); do grep -q '^READY' "$work/seed$n.out" && break; sleep 0.1; done
  ports+=("$(awk '/^PORT/{print $2; exit}' "$work/seed$n.out")")
done
mkdir "$work/four"
"$torva" get -q --peer "127.0.0.1:${ports[0]}" --peer "127.0.0.1:${ports[1]}" --peer "127.0.0.1:${ports[2]}" \
  -d "$work/four" "$work/t.torrent" &
get_pid=$!
sleep 1
kill -0 "$get_pid" 2>/dev/null || fail "the download ended before a seed was killed"
kill "${more_pids[0]}" 2>/dev/null || true
wait "$get_pid" || fail "get from three seeds exited $?"
cmp -s "$work/four/data.bin" "$work/seed/data.bin" || fail "the file from three seeds differs"

# Ctrl-C in the middle of a download from one throttled seed, then the same command again: the
# second run fetches only what the first had not verified.
mkdir "$work/five"
"$torva" get --peer "127.0.0.1:${ports[1]}" -d "$work/five" "$work/t.torrent" 2> "$work/five.err" &
get_pid=$!
sleep 4
kill -0 "$get_pid" 2>/dev/null || fail "the throttled download ended before Ctrl-C"
kill -INT "$get_pid"
set +e
wait "$get_pid"
code=$?
set -e
[ "$code" -eq 1 ] || fail "interrupted get exited $code"
"$torva" get --peer "127.0.0.1:${ports[1]}" -d "$work/five" "$work/t.torrent" 2> "$work/five2.err" \
  || fail "the second get exited $?: $(cat "$work/five2.err")"
cmp -s "$work/five/data.bin" "$work/seed/data.bin" || fail "the file completed by a second run differs"
fetched=$(sed -n 's/.*(\([0-9]*\) bytes fetched).*/\1/p' "$work/five2.err")
[ -n "$fetched" ] && [ "$fetched" -le 4000000 ] || fail "the second run fetched ${fetched:-?} of 5000000 bytes"

# Bad usage.
set +e
"$torva" get 2>/dev/null; [ $? -eq 2 ] || fail "no metafile: not 2"
"$torva" get --bogus "$work/t.torrent" 2>/dev/null; [ $? -eq 2 ] || fail "unknown option: not 2"
"$torva" get --order Sideways "$work/t.torrent" 2>/dev/null; [ $? -eq 2 ] || fail "bad order: not 2"
"$torva" get "$work/missing.torrent" 2>/dev/null; [ $? -eq 2 ] || fail "missing metafile: not 2"
set -e
"$torva" get --help | grep -q -- "--save-path" || fail "no help"
echo "torva get: ok"
