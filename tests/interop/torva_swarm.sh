#!/usr/bin/env bash
# Swarms found through opentracker on loopback, plain and requiring encryption: torva get from
# a transmission seed; torva seed serving a transmission leecher (transmission never dials
# loopback peers it learns, so the seed dials it); and one swarm of our seed, an aria2, a
# libtorrent and a transmission leecher and two torva leechers at once, with the seed's choke
# rounds and opportunistic unchoke in its log. Every download is compared byte for byte.
#   torva_swarm.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.bash"
require opentracker aria2c transmission-cli libtorrent

mkdir -p "$work/data/share"
head -c 12000001 /dev/urandom > "$work/data/share/a.bin"
head -c 777777 /dev/urandom > "$work/data/share/b.bin"
# Each phase gets a tracker of its own, so that no peer of an earlier phase is listed.
new_swarm() {  # NAME: sets tracker and meta
  tracker_port=$(free_port)
  tracker="http://127.0.0.1:$tracker_port/announce"
  meta="$work/$1.torrent"
  "$torva" make -q "$work/data/share" -o "$meta" --piece-length 256K -t "$tracker"
  start_opentracker "$meta"
}
same() {  # FOLDER LABEL
  for f in a.bin b.bin; do cmp -s "$work/data/share/$f" "$1/share/$f" || fail "$2: $f differs"; done
}
partner() {  # NAME CLIENT MODE ENCRYPTION SAVE [more peer_partner options]: starts it in the background
  local name="$1" client="$2" mode="$3" encryption="$4" save="$5"
  shift 5
  /usr/bin/python3 "$here/peer_partner.py" --client "$client" --torrent "$meta" --save "$save" \
    --mode "$mode" --encryption "$encryption" --tracker "$tracker" --time-limit 150 "$@" \
    > "$work/$name.out" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
}
finished() {  # NAME: waits for the partner to exit 0
  local pid_var="pid_$1"
  wait "${!pid_var}" || fail "$1: exited $?: $(tail -3 "$work/$1.out")"
}

for encryption in allowed required; do
  # torva get from a transmission seed alone.
  new_swarm "from-transmission-$encryption"
  partner "tr_seed_$encryption" transmission seed "$encryption" "$work/data"
  wait_for "$work/tr_seed_$encryption.out" '^READY' 60 || fail "the transmission seed did not start: $(cat "$work/tr_seed_$encryption.out")"
  wait_tracker_count 1
  dest="$work/from-transmission-$encryption"
  mkdir "$dest"
  timeout -s INT 120 "$(torva_copy "get-tr-$encryption")" -debug -timestamp get -q --allow-local --port "$(free_port)" -d "$dest" "$meta" \
    || fail "torva get from the transmission seed ($encryption) exited $?"
  same "$dest" "torva get from transmission ($encryption)"
  kill -INT "$(eval echo "\$pid_tr_seed_$encryption")" 2>/dev/null || true

  # torva seed serving a transmission leecher: it hears of the leecher at its start.
  new_swarm "to-transmission-$encryption"
  partner "tr_leech_$encryption" transmission leech "$encryption" "$work/tr-$encryption"
  wait_tracker_count 1 leechers
  "$(torva_copy "seed-tr-$encryption")" -debug -timestamp seed -q --allow-local --port "$(free_port)" "$meta" "$work/data" &
  seed=$!
  pids+=($seed)
  finished "tr_leech_$encryption"
  same "$work/tr-$encryption" "transmission from torva seed ($encryption)"
  kill -INT "$seed"
  wait "$seed" || fail "the seed exited $?"
done

for encryption in allowed required; do
  # Every leecher announces first; the seed hears of all of them at its start and dials them.
  # The plain round holds aria2 and libtorrent to 300 kB/s so that it lasts more than one
  # 30 s choke round.
  new_swarm "swarm-$encryption"
  limit=()
  [ "$encryption" = allowed ] && limit=(--download-limit 300000)
  partner "swarm_aria2_$encryption" aria2 leech "$encryption" "$work/swarm-$encryption/aria2" "${limit[@]}"
  partner "swarm_lt_$encryption" libtorrent leech "$encryption" "$work/swarm-$encryption/libtorrent" "${limit[@]}"
  partner "swarm_tr_$encryption" transmission leech "$encryption" "$work/swarm-$encryption/transmission"
  gets=()
  for n in 1 2; do
    mkdir -p "$work/swarm-$encryption/torva$n"
    timeout -s INT 150 "$(torva_copy "get$n-$encryption")" -debug -timestamp get -q --allow-local --port "$(free_port)" -d "$work/swarm-$encryption/torva$n" \
      "$meta" > "$work/get$n-$encryption.out" 2>&1 &
    gets+=($!)
    pids+=($!)
  done
  wait_tracker_count 5 leechers
  "$(torva_copy "seed-$encryption")" -debug -timestamp seed -q --allow-local --port "$(free_port)" "$meta" "$work/data" &
  seed=$!
  pids+=($seed)
  for name in aria2 lt tr; do finished "swarm_${name}_$encryption"; done
  for n in 1 2; do
    wait "${gets[$((n - 1))]}" || fail "torva leecher $n ($encryption) exited $?: $(tail -3 "$work/get$n-$encryption.out")"
  done
  kill -INT "$seed"
  wait "$seed" || fail "the swarm's seed exited $?"
  for who in aria2 libtorrent transmission torva1 torva2; do
    same "$work/swarm-$encryption/$who" "$who in the swarm ($encryption)"
  done
  rounds=$(grep -c "opportunistically unchoking member" "$work/seed-$encryption/debug.log" || true)
  echo "swarm ($encryption): $rounds choke rounds in the seed's log"
  if [ "$encryption" = allowed ]; then
    [ "$rounds" -ge 2 ] || fail "the seed's log shows $rounds choke rounds, expected two or more"
  fi
  grep -q "Unchoke check" "$work/seed-$encryption/debug.log" || fail "no choke evaluation in the seed's log"
done
echo "torva swarms through opentracker: ok"
