#!/usr/bin/env bash
# The Fast extension is offered only while the tracker asks for it with "X-TrackerParam:
# UseFast": torva get from aria2 and libtorrent seeds, and torva seed serving aria2 and
# libtorrent leechers, each through a tracker that sends it (the peer logs show the Fast
# messages) and through one that does not (plain bit fields only).
#   torva_usefast.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.bash"
require aria2c libtorrent

mkdir -p "$work/data"
head -c 3000001 /dev/urandom > "$work/data/f.bin"
# Every case has a tracker of its own, so that no peer of an earlier case is listed.
new_case() {  # NAME [mini_tracker options]: sets tracker and meta
  start_mini_tracker "tracker-$1" "${@:2}"
  meta="$work/$1.torrent"
  "$torva" make -q "$work/data/f.bin" -o "$meta" --piece-length 256K -t "$tracker"
}
# Checks the peer logs of torva run NAME: with "fast", the partner's Fast message READ and our
# WRITE are there; with "plain", no Fast message went either way.
check_logs() {  # NAME fast|plain READ WRITE
  local logs=("$work/$1"/peers/*.log)
  [ -e "${logs[0]}" ] || fail "$1: no peer logs"
  if [ "$2" = fast ]; then
    grep -qF -- "$3" "${logs[@]}" || fail "$1: the partner's Fast message ($3) is not in the peer logs"
    grep -qF -- "$4" "${logs[@]}" || fail "$1: our Fast message ($4) is not in the peer logs"
  else
    ! grep -qE -- "HaveAll|HaveNone|Have all|Have none|Allow Fast|Fast-" "${logs[@]}" \
      || fail "$1: Fast messages without UseFast: $(grep -hE 'HaveAll|HaveNone|Have all|Have none|Fast' "${logs[@]}" | head -3)"
  fi
}

for client in aria2 libtorrent; do
  for param in UseFast none; do
    # torva get from the partner's seed.
    name="get-$client-$param"
    options=()
    [ "$param" = UseFast ] && options=(--param UseFast)
    new_case "$name" "${options[@]}"
    /usr/bin/python3 "$here/peer_partner.py" --client "$client" --torrent "$meta" --save "$work/data" \
      --mode seed --tracker "$tracker" --time-limit 120 > "$work/$name-seed.out" 2>&1 &
    partner=$!
    pids+=($partner)
    wait_for "$work/$name-seed.out" '^READY' 60 || fail "the $client seed did not start: $(cat "$work/$name-seed.out")"
    mkdir "$work/$name-dl"
    timeout -s INT 90 "$(torva_copy "$name")" -debug get -q --peer-log --allow-local --port "$(free_port)" \
      -d "$work/$name-dl" "$meta" || fail "$name: torva get exited $?"
    cmp -s "$work/data/f.bin" "$work/$name-dl/f.bin" || fail "$name: the download differs"
    kill "$partner" 2>/dev/null || true
    wait "$partner" 2>/dev/null || true
    if [ "$param" = UseFast ]; then
      check_logs "$name" fast "[Read]  HaveAll" "[Write] Have none"
    else
      check_logs "$name" plain
    fi

    # torva seed serving the partner's leecher.
    name="seed-$client-$param"
    new_case "$name" "${options[@]}"
    seed_port=$(free_port)
    "$(torva_copy "$name")" -debug seed -q --peer-log --allow-local --port "$seed_port" "$meta" "$work/data" &
    seed=$!
    pids+=($seed)
    wait_for "$work/tracker-$name.log" "127.0.0.1:$seed_port started" 10 || fail "$name: the seed did not announce"
    /usr/bin/python3 "$here/peer_partner.py" --client "$client" --torrent "$meta" --save "$work/$name-dl" \
      --mode leech --tracker "$tracker" --time-limit 90 > "$work/$name-leech.out" 2>&1 \
      || fail "$name: the $client leecher: $(tail -3 "$work/$name-leech.out")"
    cmp -s "$work/data/f.bin" "$work/$name-dl/f.bin" || fail "$name: the download differs"
    kill -INT "$seed"
    wait "$seed" || fail "$name: the seed exited $?"
    if [ "$param" = UseFast ]; then
      check_logs "$name" fast "[Read]  HaveNone" "[Write] Have all"
    else
      check_logs "$name" plain
    fi
  done
done
echo "Fast extension as the tracker asks: ok"
