#!/usr/bin/env bash
# Throttles on real traffic, measured from outside (bytes reaching the disk over 20 s): torva
# get with --down-throttle from an aria2c seed and an nginx web seed at once; the same with
# --rules that give the peers three quarters and the web seed one quarter, neither lending to
# the other; torva seed with --up-throttle serving an aria2c leecher.
#   torva_throttle.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.bash"
require nginx mktorrent opentracker aria2c

size=30000000
mkdir -p "$work/www"
head -c "$size" /dev/urandom > "$work/www/big.bin"
start_nginx "$work/www"
tracker_port=$(free_port)
tracker="http://127.0.0.1:$tracker_port/announce"
mktorrent -l 18 -a "$tracker" -w "http://127.0.0.1:$nginx_port/big.bin" -o "$work/big.torrent" "$work/www/big.bin" > /dev/null
start_opentracker "$work/big.torrent"
/usr/bin/python3 "$here/peer_partner.py" --client aria2 --torrent "$work/big.torrent" --save "$work/www" \
  --mode seed --encryption allowed --tracker "$tracker" --time-limit 400 > "$work/aria2-seed.out" 2>&1 &
pids+=($!)
wait_for "$work/aria2-seed.out" '^READY' 30 || fail "the aria2 seed did not start: $(tail -3 "$work/aria2-seed.out")"
wait_tracker_count 1

# within RATE LIMIT LABEL: the rate is within 5% of the limit (bytes per second)
within() {
  /usr/bin/python3 -c 'import sys; r, l = float(sys.argv[1]), float(sys.argv[2]); sys.exit(0 if abs(r - l) <= 0.05 * l else 1)' "$1" "$2" \
    || fail "$3: $1 bytes/s, the limit is $2"
  echo "$3: $1 bytes/s for a limit of $2"
}
# measure NAME FOLDER: RATE over the window [5 s, 25 s] of the folder's bytes on disk
measure() {
  /usr/bin/python3 "$here/rate_watch.py" "$2" "$size" 5 20 > "$work/$1.rate" || fail "$1: ended before the window: $(cat "$work/$1.rate")"
  sed -n 's/^RATE //p' "$work/$1.rate"
}

# 1. One limit over the peer and the web seed.
mkdir "$work/down"
"$torva" get -q --allow-local --port "$(free_port)" --down-throttle 800 -d "$work/down" "$work/big.torrent" \
  2> "$work/down.err" &
get=$!
pids+=($get)
rate=$(measure down "$work/down")
wait "$get" || fail "down: get exited $?: $(tail -3 "$work/down.err")"
cmp -s "$work/www/big.bin" "$work/down/big.bin" || fail "down: the file differs"
within "$rate" 819200 "--down-throttle 800"

# 2. Rules: 800 KiB/s split 3:1, each class held to its share.
cat > "$work/rules.xml" <<'XML'
<?xml version="1.0"?>
<Application>
  <TrafficShape>
    <Enabled>1</Enabled>
    <Rules>
      <RuleSet ID="fetch">
        <RuleRoot ID="total" Bandwidth="800">
          <Rule ID="Peer" CeilingRate="75" AllowBorrow="0"/>
          <Rule ID="ReliableSource" CeilingRate="25" AllowBorrow="0"/>
        </RuleRoot>
        <Direction>Incoming</Direction>
      </RuleSet>
    </Rules>
  </TrafficShape>
</Application>
XML
mkdir "$work/rules"
"$torva" get --allow-local --port "$(free_port)" --rules "$work/rules.xml" -d "$work/rules" "$work/big.torrent" \
  > /dev/null 2> "$work/rules.err" &
get=$!
pids+=($get)
rate=$(measure rules "$work/rules")
wait "$get" || fail "rules: get exited $?: $(tail -3 "$work/rules.err")"
cmp -s "$work/www/big.bin" "$work/rules/big.bin" || fail "rules: the file differs"
within "$rate" 819200 "rules, total"
web=$(tail -1 "$work/rules.err" | sed -n 's/^complete: .* (\([0-9]*\) bytes fetched, \([0-9]*\) from web seeds)$/\2/p')
all=$(tail -1 "$work/rules.err" | sed -n 's/^complete: .* (\([0-9]*\) bytes fetched.*/\1/p')
/usr/bin/python3 -c 'import sys; s = int(sys.argv[1]) / int(sys.argv[2]); sys.exit(0 if 0.18 <= s <= 0.32 else 1)' "${web:-0}" "$all" \
  || fail "rules: the web seed brought ${web:-0} of $all bytes, not about a quarter"
echo "rules: the web seed brought $web of $all bytes"

# 3. torva seed holding its upload to 800 KiB/s, in a swarm of its own.
tracker_port=$(free_port)
tracker="http://127.0.0.1:$tracker_port/announce"
mktorrent -l 18 -a "$tracker" -o "$work/up.torrent" "$work/www/big.bin" > /dev/null
start_opentracker "$work/up.torrent"
"$torva" seed -q --allow-local --port "$(free_port)" --up-throttle 800 "$work/up.torrent" "$work/www" 2> "$work/seed.err" &
seed=$!
pids+=($seed)
wait_tracker_count 1
mkdir "$work/leech"
/usr/bin/python3 "$here/peer_partner.py" --client aria2 --torrent "$work/up.torrent" --save "$work/leech" \
  --mode leech --encryption allowed --tracker "$tracker" --time-limit 120 > "$work/aria2-leech.out" 2>&1 &
leech=$!
pids+=($leech)
rate=$(measure up "$work/leech")
wait "$leech" || fail "up: the aria2 leecher exited $?: $(tail -3 "$work/aria2-leech.out")"
cmp -s "$work/www/big.bin" "$work/leech/big.bin" || fail "up: the file differs"
within "$rate" 819200 "--up-throttle 800"
kill -INT "$seed"
wait "$seed" || fail "the seed exited $?: $(tail -3 "$work/seed.err")"
