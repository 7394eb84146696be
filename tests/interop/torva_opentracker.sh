#!/usr/bin/env bash
# Peers found through opentracker on loopback (nothing given with --peer): torva seed serves
# aria2 (plain and requiring encryption) and libtorrent leechers; torva get downloads from
# aria2 and libtorrent seeds. Debian's opentracker serves whitelisted info hashes only.
#   torva_opentracker.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
for program in opentracker aria2c; do
  command -v "$program" > /dev/null || { echo "skip: $program is missing"; exit 77; }
done
/usr/bin/python3 -c 'import libtorrent' 2> /dev/null || { echo "skip: python3-libtorrent is missing"; exit 77; }
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # FILE REGEX SECONDS
  for _ in $(seq 1 $(($3 * 10))); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  return 1
}

tracker_port=$(free_port)
tracker="http://127.0.0.1:$tracker_port/announce"
mkdir -p "$work/data/share"
head -c 7000001 /dev/urandom > "$work/data/share/a.bin"
head -c 12345 /dev/urandom > "$work/data/share/b.bin"
"$torva" make -q "$work/data/share" -o "$work/t.torrent" --piece-length 256K -t "$tracker"
mkdir -m 755 "$work/root"
"$torva" info "$work/t.torrent" | sed -n 's/^info hash: //p' > "$work/root/whitelist"
chmod 644 "$work/root/whitelist"
opentracker -i 127.0.0.1 -p "$tracker_port" -d "$work/root" -u nobody -w whitelist > "$work/opentracker.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do (exec 3<> "/dev/tcp/127.0.0.1/$tracker_port") 2> /dev/null && break; sleep 0.1; done
# Waits until the tracker counts N seeds (its scrape), so that a download that announces next
# hears of them: the next announce would be half an hour later.
wait_seeds() {  # N
  /usr/bin/python3 - "$tracker_port" "$(cat "$work/root/whitelist")" "$1" <<'EOF' || fail "the tracker never counted $1 seed(s)"
import re, sys, time, urllib.parse, urllib.request
port, info_hash, want = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
url = "http://127.0.0.1:%s/scrape?info_hash=%s" % (port, urllib.parse.quote(info_hash))
for _ in range(300):
    body = urllib.request.urlopen(url, timeout=5).read()
    m = re.search(rb"8:completei(\d+)e", body)
    if m and int(m.group(1)) >= want:
        sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
EOF
}
same() {  # FOLDER LABEL
  for f in a.bin b.bin; do cmp -s "$work/data/share/$f" "$1/share/$f" || fail "$2: $f differs"; done
}

# Our seed, found by the leechers through the tracker.
seed_port=$(free_port)
"$torva" seed -q --allow-local --port "$seed_port" "$work/t.torrent" "$work/data" &
seed_pid=$!
pids+=($seed_pid)
wait_seeds 1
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
  wait_seeds 1
  mkdir "$work/from-$seed"
  timeout -s INT 120 "$torva" get -q --allow-local --port "$(free_port)" -d "$work/from-$seed" "$work/t.torrent" \
    || fail "torva get from the $seed seed exited $?"
  same "$work/from-$seed" "torva get from $seed"
  kill "$partner" 2>/dev/null || true
  wait "$partner" 2>/dev/null || true
done
echo "torva through opentracker: ok"
