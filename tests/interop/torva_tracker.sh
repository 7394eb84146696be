#!/usr/bin/env bash
# torva seed and torva get find each other through a tracker on loopback (no --peer): the
# tracker hears "started" from both, "completed" and "stopped" from the download, and
# "stopped" from the seed when Ctrl-C ends it.
#   torva_tracker.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.bash"
start_mini_tracker tracker

mkdir -p "$work/data"
head -c 5000000 /dev/urandom > "$work/data/f.bin"
"$torva" make -q "$work/data/f.bin" -o "$work/f.torrent" -t "$tracker"
seed_port=$(free_port)
get_port=$(free_port)
# Loopback addresses learned from a tracker are dialled only with --allow-local.
"$torva" seed -q --allow-local --port "$seed_port" "$work/f.torrent" "$work/data" &
seed_pid=$!
pids+=($seed_pid)
for _ in $(seq 1 100); do grep -q "127.0.0.1:$seed_port started" "$work/tracker.log" && break; sleep 0.1; done
mkdir "$work/dl"
timeout -s INT 120 "$torva" get -q --allow-local --port "$get_port" -d "$work/dl" "$work/f.torrent" \
  || fail "get exited $?"
cmp -s "$work/dl/f.bin" "$work/data/f.bin" || fail "the download differs"
kill -INT "$seed_pid"
wait "$seed_pid" || fail "the seed exited $?"

events() { sed -n "s/^ANNOUNCE [0-9a-f]* 127.0.0.1:$1 \([a-z]*\) .*/\1/p" "$work/tracker.log" | tr '\n' ' '; }
[ "$(events "$get_port")" = "started completed stopped " ] || fail "download announced: $(events "$get_port")"
[ "$(events "$seed_port")" = "started stopped " ] || fail "seed announced: $(events "$seed_port")"
echo "torva seed and get through a tracker: ok"
