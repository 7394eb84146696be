#!/usr/bin/env bash
# torva seed serving real leechers on loopback: torva get, aria2 (plain and requiring
# encryption; it learns the seed from a small tracker), libtorrent (dialling it) and
# transmission (dialled by the seed: it never dials loopback peers it learns); Ctrl-C ends
# it; incomplete content is refused; bad usage. The metafile comes from torva make.
#   torva_seed.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.bash"
require aria2c transmission-cli libtorrent

mkdir -p "$work/data/share/sub"
head -c 6000001 /dev/urandom > "$work/data/share/big.bin"
head -c 333333 /dev/urandom > "$work/data/share/sub/small.bin"
"$torva" make -q "$work/data/share" -o "$work/t.torrent" --piece-length 256K -t http://127.0.0.1:1/announce
same() {  # FOLDER LABEL
  for f in big.bin sub/small.bin; do
    cmp -s "$work/data/share/$f" "$1/share/$f" || fail "$2: $f differs"
  done
}

# Refused while the content is incomplete, with the reason.
mkdir -p "$work/part/share/sub"
head -c 1000000 "$work/data/share/big.bin" > "$work/part/share/big.bin"
set +e
"$torva" seed "$work/t.torrent" "$work/part" 2> "$work/part.err"
code=$?
set -e
[ "$code" -eq 1 ] || fail "an incomplete seed exited $code"
grep -q "seeding needs all of them" "$work/part.err" || fail "no reason given: $(cat "$work/part.err")"

# The seed, for the rest of the test.
port=$(free_port)
"$torva" seed --port "$port" "$work/t.torrent" "$work/data" 2> "$work/seed.err" &
seed_pid=$!
pids+=($seed_pid)
wait_for "$work/seed.err" '^seeding ' 30 || fail "the seed did not start: $(cat "$work/seed.err")"

# torva get.
mkdir "$work/get"
"$torva" get -q --peer "127.0.0.1:$port" -d "$work/get" "$work/t.torrent" || fail "torva get exited $?"
same "$work/get" "torva get"

# aria2 through a tracker that names the seed, plain and requiring encryption.
/usr/bin/python3 "$here/mini_tracker.py" --peer "127.0.0.1:$port" > "$work/tracker.out" 2>&1 &
pids+=($!)
wait_for "$work/tracker.out" '^PORT' 10 || fail "the tracker did not start"
tracker="http://127.0.0.1:$(awk '/^PORT/{print $2; exit}' "$work/tracker.out")/announce"
for encryption in allowed required; do
  mkdir "$work/aria2-$encryption"
  /usr/bin/python3 "$here/peer_partner.py" --client aria2 --torrent "$work/t.torrent" --save "$work/aria2-$encryption" \
    --mode leech --encryption "$encryption" --tracker "$tracker" --time-limit 60 > "$work/aria2.out" 2>&1 \
    || fail "aria2 ($encryption) did not complete: $(tail -3 "$work/aria2.out")"
  same "$work/aria2-$encryption" "aria2 $encryption"
done

# libtorrent dials the seed.
mkdir "$work/lt"
/usr/bin/python3 "$here/peer_partner.py" --client libtorrent --torrent "$work/t.torrent" --save "$work/lt" \
  --mode leech --encryption required --connect "127.0.0.1:$port" --time-limit 60 > "$work/lt.out" 2>&1 \
  || fail "libtorrent did not complete: $(tail -3 "$work/lt.out")"
same "$work/lt" "libtorrent"

# transmission is dialled: a second seed of ours, told where it listens.
mkdir "$work/tr"
/usr/bin/python3 "$here/peer_partner.py" --client transmission --torrent "$work/t.torrent" --save "$work/tr" \
  --mode leech --time-limit 90 > "$work/tr.out" 2>&1 &
tr_pid=$!
pids+=($tr_pid)
wait_for "$work/tr.out" '^PORT' 30 || fail "transmission did not start: $(cat "$work/tr.out")"
port2=$(free_port)
"$torva" seed -q --port "$port2" --peer "127.0.0.1:$(awk '/^PORT/{print $2; exit}' "$work/tr.out")" \
  "$work/t.torrent" "$work/data" &
pids+=($!)
wait "$tr_pid" || fail "transmission did not complete: $(tail -3 "$work/tr.out")"
same "$work/tr" "transmission"

# Ctrl-C: exit 0 with what was uploaded.
kill -INT "$seed_pid"
set +e
wait "$seed_pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "the seed exited $code after Ctrl-C"
uploaded=$(sed -n 's/^stopped: \([0-9]*\) bytes uploaded$/\1/p' "$work/seed.err")
[ -n "$uploaded" ] && [ "$uploaded" -ge $((4 * 6333334)) ] || fail "uploaded ${uploaded:-?}: $(tail -2 "$work/seed.err")"

# Bad usage.
set +e
"$torva" seed "$work/t.torrent" 2> /dev/null; [ $? -eq 2 ] || fail "no folder: not 2"
"$torva" seed "$work/t.torrent" "$work/missing" 2> /dev/null; [ $? -eq 2 ] || fail "missing folder: not 2"
"$torva" seed --bogus "$work/t.torrent" "$work/data" 2> /dev/null; [ $? -eq 2 ] || fail "unknown option: not 2"
set -e
"$torva" seed --help | grep -q -- "--max-peers" || fail "no help"
echo "torva seed: ok"
