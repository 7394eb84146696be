#!/usr/bin/env bash
# Peers found through opentracker on loopback (nothing given with --peer): torva seed serves
# aria2 (plain and requiring encryption) and libtorrent leechers; torva get downloads from
# aria2 and libtorrent seeds. Debian's opentracker serves whitelisted info hashes only.
#   torva_opentracker.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.bash"
require opentracker aria2c libtorrent

tracker_port=$(free_port)
tracker="http://127.0.0.1:$tracker_port/announce"
mkdir -p "$work/data/share"
head -c 7000001 /dev/urandom > "$work/data/share/a.bin"
head -c 12345 /dev/urandom > "$work/data/share/b.bin"
"$torva" make -q "$work/data/share" -o "$work/t.torrent" --piece-length 256K -t "$tracker"
start_opentracker "$work/t.torrent"
same() {  # FOLDER LABEL
  for f in a.bin b.bin; do cmp -s "$work/data/share/$f" "$1/share/$f" || fail "$2: $f differs"; done
}

# Our seed, found by the leechers through the tracker.
seed_port=$(free_port)
"$torva" seed -q --allow-local --port "$seed_port" "$work/t.torrent" "$work/data" &
seed_pid=$!
pids+=($seed_pid)
wait_tracker_count 1
for leech in "aria2 allowed" "aria2 required" "libtorrent allowed"; do
  read -r client encryption <<< "$leech"
  dest="$work/$client-$encryption"
  mkdir "$dest"
  /usr/bin/python3 "$here/peer_partner.py" --client "$client" --torrent "$work/t.torrent" --save "$dest" \
    --mode leech --encryption "$encryption" --tracker "$tracker" --time-limit 90 > "$dest.out" 2>&1 \
    || fail "$client ($encryption) leeching from us: $(tail -3 "$dest.out")"
  same "$dest" "$client $encryption from torva seed"
done
kill -INT "$seed_pid"
wait "$seed_pid" || fail "the seed exited $?"

# Our download, from each seed alone, found through the tracker.
for seed in aria2 libtorrent; do
  /usr/bin/python3 "$here/peer_partner.py" --client "$seed" --torrent "$work/t.torrent" --save "$work/data" \
    --mode seed --tracker "$tracker" --time-limit 200 > "$work/$seed-seed.out" 2>&1 &
  partner=$!
  pids+=($partner)
  wait_for "$work/$seed-seed.out" '^READY' 60 || fail "the $seed seed did not start: $(cat "$work/$seed-seed.out")"
  wait_tracker_count 1
  mkdir "$work/from-$seed"
  timeout -s INT 120 "$torva" get -q --allow-local --port "$(free_port)" -d "$work/from-$seed" "$work/t.torrent" \
    || fail "torva get from the $seed seed exited $?"
  same "$work/from-$seed" "torva get from $seed"
  kill "$partner" 2>/dev/null || true
  wait "$partner" 2>/dev/null || true
done
echo "torva through opentracker: ok"
