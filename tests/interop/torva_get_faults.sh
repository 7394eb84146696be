#!/usr/bin/env bash
# torva get against seeds that misbehave (fake_seed.py) next to a real one (libtorrent, run by
# peer_partner.py): corrupt data, partly corrupt data, a seed that goes dead in the end game
# without closing, and a corrupt seed alone.
#   torva_get_faults.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.bash"
require mktorrent libtorrent
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

# start_fake NAME TORRENT DATA [options...]: sets fake_pid and fake_port; output in $work/NAME.out
start_fake() {
  local name="$1" torrent="$2" data="$3"
  shift 3
  /usr/bin/python3 "$here/fake_seed.py" --torrent "$torrent" --data "$data" "$@" \
    > "$work/$name.out" 2> "$work/$name.err" &
  fake_pid=$!
  pids+=($fake_pid)
  wait_for "$work/$name.out" '^READY' 10 || fail "fake seed $name did not start: $(cat "$work/$name.err")"
  fake_port=$(awk '/^PORT/{print $2; exit}' "$work/$name.out")
}
# stop_fake: SIGTERM to the last fake started; its SUMMARY line is there once it has exited
stop_fake() {
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
}
summary() { sed -n "s/^SUMMARY.* $2=\([0-9]*\).*/\1/p" "$work/$1.out"; }
same_files() {
  for f in a.bin b.bin sub/c.bin; do
    cmp -s "$work/seed/content/$f" "$1/content/$f" || fail "$2: $f differs"
  done
}
blame_line() { echo "torva get: blocked peer 127.0.0.1:$1: it sent pieces that failed their check"; }

# Content of several files whose ends fall inside pieces.
mkdir -p "$work/seed/content/sub"
head -c 9000001 /dev/urandom > "$work/seed/content/a.bin"
head -c 12000000 /dev/urandom > "$work/seed/content/b.bin"
head -c 123457 /dev/urandom > "$work/seed/content/sub/c.bin"
mktorrent -l 18 -a http://127.0.0.1:1/announce -o "$work/t.torrent" "$work/seed/content" > /dev/null
total=21123458
pieces=$(( (total + 262143) / 262144 ))
blocks=$(( total / 262144 * 16 + (total % 262144 + 16383) / 16384 ))

# The real seed shares 127.0.0.1 with the fake ones: peers named with --peer are told apart
# by port, so both are dialled.
/usr/bin/python3 "$here/peer_partner.py" --client libtorrent --torrent "$work/t.torrent" --save "$work/seed" \
  --mode seed --time-limit 500 > "$work/real.out" 2>&1 &
pids+=($!)
wait_for "$work/real.out" '^READY' 30 || fail "the real seed did not start: $(cat "$work/real.out")"
real="127.0.0.1:$(awk '/^PORT/{print $2; exit}' "$work/real.out")"

# a. Every piece the fake sends is corrupt: it is blocked and named, the real seed serves all.
start=$(now)
start_fake a "$work/t.torrent" "$work/seed" --corrupt all
mkdir "$work/a"
"$torva" get --peer "127.0.0.1:$fake_port" --peer "$real" -d "$work/a" "$work/t.torrent" 2> "$work/a.err" \
  || fail "a: get exited $?: $(tail -3 "$work/a.err")"
same_files "$work/a" a
grep -qxF "$(blame_line "$fake_port")" "$work/a.err" || fail "a: no blame line: $(tail -3 "$work/a.err")"
stop_fake
echo "corrupt seed + real seed: ok ($(since "$start"))"

# b. Every third piece from the fake is corrupt: those are fetched again, the result is right.
start=$(now)
start_fake b "$work/t.torrent" "$work/seed" --corrupt "$(seq -s, 0 3 $((pieces - 1)))"
mkdir "$work/b"
"$torva" get --peer "127.0.0.1:$fake_port" --peer "$real" -d "$work/b" "$work/t.torrent" 2> "$work/b.err" \
  || fail "b: get exited $?: $(tail -3 "$work/b.err")"
same_files "$work/b" b
stop_fake
[ "$(summary b corrupt)" -gt 0 ] || fail "b: the fake served no corrupt block: $(cat "$work/b.out")"
echo "partly corrupt seed + real seed: ok ($(since "$start"))"

# c. A seed that goes dead in the end game without closing. torva starts with the fake alone,
# which answers every block but the last few and prints STALLED on the first request it leaves
# unanswered: from then on it holds work, and since torva keeps more requests in flight than
# that, it holds all that is left (checked below). Only then does the real seed dial in. With
# nothing else to fetch and no blocks received yet (so no speed to compare with the fake's), it
# can only take over the stalled connection's requests once that connection has been silent for
# 30 s; it asks again every second, whether or not a message comes in.
start=$(now)
held=8
start_fake c "$work/t.torrent" "$work/seed" --stall-after $((blocks - held))
listen=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/c"
timeout -s INT 300 "$torva" get -q --port "$listen" --peer "127.0.0.1:$fake_port" -d "$work/c" "$work/t.torrent" \
  2> "$work/c.err" &
get_pid=$!
pids+=($get_pid)
wait_for "$work/c.out" '^STALLED' 60 || fail "c: the fake never stalled: $(cat "$work/c.out")"
/usr/bin/python3 "$here/peer_partner.py" --client libtorrent --torrent "$work/t.torrent" --save "$work/seed" \
  --mode seed --connect "127.0.0.1:$listen" --time-limit 300 > "$work/late.out" 2>&1 &
late_pid=$!
pids+=($late_pid)
wait "$get_pid" || fail "c: get exited $?: $(tail -3 "$work/c.err")"
same_files "$work/c" c
kill "$late_pid" 2>/dev/null || true
stop_fake
[ "$(summary c unanswered)" -eq "$held" ] || fail "c: the fake did not hold the last $held requests: $(cat "$work/c.out")"
echo "seed dead in the end game + late real seed: ok ($(since "$start"))"

# d. A corrupt seed alone: no way to complete; Ctrl-C ends it, and the seed is named.
start=$(now)
mktorrent -l 18 -a http://127.0.0.1:1/announce -o "$work/one.torrent" "$work/seed/content/a.bin" > /dev/null
start_fake d "$work/one.torrent" "$work/seed/content" --corrupt all
mkdir "$work/d"
"$torva" get --peer "127.0.0.1:$fake_port" -d "$work/d" "$work/one.torrent" 2> "$work/d.err" &
get_pid=$!
pids+=($get_pid)
wait_for "$work/d.out" '^CLOSED' 30 || fail "d: the fake was never dropped: $(cat "$work/d.out")"
kill -INT "$get_pid"
set +e
wait "$get_pid"
code=$?
set -e
[ "$code" -eq 1 ] || fail "d: interrupted get exited $code"
grep -qxF "$(blame_line "$fake_port")" "$work/d.err" || fail "d: no blame line: $(tail -3 "$work/d.err")"
[ -e "$work/d/a.bin.partial" ] && [ ! -e "$work/d/a.bin" ] || fail "d: the file is not left partial"
echo "corrupt seed alone, Ctrl-C: ok ($(since "$start"))"
