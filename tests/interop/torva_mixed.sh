#!/usr/bin/env bash
# torva get from peers and web seeds at once, on loopback: an aria2c seed found through
# opentracker beside nginx (both throttled, so both contribute); a web seed that serves
# corrupt bytes for some pieces beside a good peer; a partial seed that lacks the last piece,
# which only the web seed has; a seed that goes silent holding requests at the end, which
# the web seed takes over.
#   torva_mixed.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.bash"
require nginx mktorrent opentracker aria2c

mkdir -p "$work/www/good/mix/sub"
head -c 9000001 /dev/urandom > "$work/www/good/mix/a.bin"
head -c 5123457 /dev/urandom > "$work/www/good/mix/sub/b.bin"
# The same files with some 256 KiB pieces spoiled (all in a.bin), the first ones among them.
cp -r "$work/www/good" "$work/www/bad"
/usr/bin/python3 - "$work/www/bad/mix/a.bin" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    for piece in (0, 1, 2, 3, 10, 20):
        f.seek(piece * 262144 + 1000)
        f.write(b"\xff" * 64)
PY
# /good/ and /bad/ at 128 KiB/s per response (after a first second at full speed), /fast/ as
# fast as it goes.
start_nginx "$work/www" "limit_rate 128k; location /fast/ { alias $work/www/good/; limit_rate 0; }"

tracker_port=$(free_port)
tracker="http://127.0.0.1:$tracker_port/announce"
# One torrent, two web seeds: the url-list lies outside the info dictionary, so both
# metafiles name the same torrent.
mktorrent -l 18 -a "$tracker" -w "http://127.0.0.1:$nginx_port/good/" -o "$work/good.torrent" "$work/www/good/mix" > /dev/null
mktorrent -l 18 -a "$tracker" -w "http://127.0.0.1:$nginx_port/bad/" -o "$work/bad.torrent" "$work/www/good/mix" > /dev/null
mktorrent -l 18 -w "http://127.0.0.1:$nginx_port/fast/" -o "$work/fast.torrent" "$work/www/good/mix" > /dev/null
mktorrent -l 18 -w "http://127.0.0.1:$nginx_port/good/" -o "$work/slow.torrent" "$work/www/good/mix" > /dev/null
[ "$("$torva" info "$work/good.torrent" | grep '^info hash')" = "$("$torva" info "$work/bad.torrent" | grep '^info hash')" ] \
  || fail "the two metafiles name different torrents"
start_opentracker "$work/good.torrent"

same() {  # FOLDER LABEL
  diff -r "$work/www/good/mix" "$1/mix" > /dev/null || fail "$2: the files differ"
}
# from_web ERRFILE: the bytes the web seeds brought, from the last line of torva get.
from_web() { tail -1 "$1" | sed -n 's/^complete: .*, \([0-9]*\) from web seeds)$/\1/p'; }
fetched() { tail -1 "$1" | sed -n 's/^complete: .* (\([0-9]*\) bytes fetched.*/\1/p'; }

/usr/bin/python3 "$here/peer_partner.py" --client aria2 --torrent "$work/good.torrent" --save "$work/www/good" \
  --mode seed --encryption allowed --tracker "$tracker" --time-limit 300 --upload-limit 1500000 > "$work/aria2.out" 2>&1 &
pids+=($!)
wait_for "$work/aria2.out" '^READY' 30 || fail "the aria2 seed did not start: $(tail -3 "$work/aria2.out")"
wait_tracker_count 1

# 1. Peer and web seed together.
timeout 120 "$(torva_copy mixed)" get --allow-local --port "$(free_port)" -d "$work/mixed" "$work/good.torrent" \
  > /dev/null 2> "$work/mixed.err" || fail "mixed: get exited $?: $(tail -3 "$work/mixed.err")"
same "$work/mixed" mixed
web=$(from_web "$work/mixed.err"); all=$(fetched "$work/mixed.err")
[ -n "$web" ] && [ "$web" -gt 0 ] && [ "$all" -gt "$web" ] || fail "mixed: not both sources brought bytes: $(tail -1 "$work/mixed.err")"
echo "mixed: ok ($all bytes, $web from the web seed)"

# 2. A web seed with spoiled pieces beside a good peer: the spoiled pieces come from the peer.
timeout 120 "$(torva_copy spoiled)" -debug get --allow-local --port "$(free_port)" -d "$work/spoiled" "$work/bad.torrent" \
  > /dev/null 2> "$work/spoiled.err" || fail "spoiled: get exited $?: $(tail -3 "$work/spoiled.err")"
same "$work/spoiled" spoiled
grep -q "failed its hash check" "$work/spoiled/debug.log" || fail "spoiled: no web-seed piece failed its check"
echo "spoiled: ok"

# 3. A partial seed without the last piece: the web seed brings it.
/usr/bin/python3 "$here/fake_seed.py" --torrent "$work/good.torrent" --data "$work/www/good" --lack last \
  > "$work/partial.out" 2>&1 &
pids+=($!)
wait_for "$work/partial.out" '^READY' 10 || fail "the partial seed did not start"
partial_port=$(awk '/^PORT/{print $2; exit}' "$work/partial.out")
mkdir "$work/last"
timeout 120 "$torva" get --peer "127.0.0.1:$partial_port" -d "$work/last" "$work/fast.torrent" \
  > /dev/null 2> "$work/last.err" || fail "last piece: get exited $?: $(tail -3 "$work/last.err")"
same "$work/last" "last piece"
echo "last piece on the web seed only: ok"

# 4. A seed that stops answering with requests outstanding: the web seed fetches those too,
#    long before any peer time-out.
/usr/bin/python3 "$here/fake_seed.py" --torrent "$work/good.torrent" --data "$work/www/good" --stall-after 800 \
  > "$work/silent.out" 2>&1 &
pids+=($!)
wait_for "$work/silent.out" '^READY' 10 || fail "the silent seed did not start"
silent_port=$(awk '/^PORT/{print $2; exit}' "$work/silent.out")
mkdir "$work/silent"
start=$(date +%s)
timeout 120 "$torva" get --peer "127.0.0.1:$silent_port" -d "$work/silent" "$work/slow.torrent" \
  > /dev/null 2> "$work/silent.err" || fail "silent seed: get exited $?: $(tail -3 "$work/silent.err")"
same "$work/silent" "silent seed"
grep -q '^STALLED' "$work/silent.out" || fail "silent seed: the seed never went silent"
seconds=$(( $(date +%s) - start ))
# The peer time-outs are 30 s and more; the web seed must not wait for them.
[ "$seconds" -lt 25 ] || fail "silent seed: the end waited for the silent peer ($seconds s)"
echo "silent seed with a web seed: ok in $seconds s"
