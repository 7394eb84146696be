#!/usr/bin/env bash
# torva get fetches a 64 MiB multi-file torrent from each real seed on loopback (aria2,
# libtorrent, transmission, run by peer_partner.py), once with the seed allowing plain
# links and once with it requiring encryption (our side must fall back to the encrypted
# handshake). Seven files of odd sizes whose boundaries miss the 256 KiB pieces, one of
# them empty, one subfolder. Skips (77) when a partner program is missing.
#   torva_get_partners.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
for program in mktorrent aria2c transmission-cli; do
  command -v "$program" >/dev/null || { echo "$program missing"; exit 77; }
done
"$python" -c "import libtorrent" 2>/dev/null || { echo "python3-libtorrent missing"; exit 77; }

work="$(mktemp -d)"
seed_pid=""
get_pid=""
cleanup() {
  [ -n "$get_pid" ] && kill "$get_pid" 2>/dev/null || true
  [ -n "$seed_pid" ] && kill "$seed_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The content: 64 MiB in seven files (one empty, two of a few bytes), one subfolder.
total=67108864
top="$work/seed/content"
mkdir -p "$top/sub"
sizes=("README.txt 12345" "alpha.bin 10000019" "empty.dat 0" "sub/beta.bin 20971519"
       "sub/gamma.bin 999983" "sub/tiny.bin 3")
left=$total
for entry in "${sizes[@]}"; do
  read -r name size <<< "$entry"
  head -c "$size" /dev/urandom > "$top/$name"
  left=$((left - size))
done
head -c "$left" /dev/urandom > "$top/zeta.bin"
mktorrent -l 18 -a http://127.0.0.1:1/announce -o "$work/t.torrent" "$top" > /dev/null
expected="$(cd "$work/seed" && find . -mindepth 1 | sort)"
most=$((total + total / 10))   # duplicate blocks allowed, but at most 10 % more

# One download from one seed: <client> <allowed|required> <label>.
case_number=0
run_case() {
  local client="$1" encryption="$2" label="$3"
  case_number=$((case_number + 1))
  local out="$work/seed$case_number.out" dest="$work/get$case_number" err="$work/get$case_number.err"
  local attempt
  for attempt in 1 2 3; do
    "$python" "$here/peer_partner.py" --client "$client" --torrent "$work/t.torrent" --save "$work/seed" \
      --mode seed --encryption "$encryption" --time-limit 500 --log "$work/seed$case_number.log" > "$out" 2>&1 &
    seed_pid=$!
    for _ in $(seq 1 1200); do
      grep -q '^READY' "$out" && break
      kill -0 "$seed_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '^READY' "$out" && break
    kill "$seed_pid" 2>/dev/null || true
    wait "$seed_pid" 2>/dev/null || true
    seed_pid=""
    # transmission-cli now and then ends by itself, exit 0, as its check of the seed data
    # ends (its loop stops on a torrent it sees stopped): that is the partner, start it again.
    grep -q '^ERROR transmission exited with code 0' "$out" && [ "$attempt" -lt 3 ] ||
      fail "$label: the seed did not start: $(cat "$out")"
    echo "$label: the transmission seed quit during its check; started again"
  done
  local port
  port=$(awk '/^PORT/{print $2; exit}' "$out")

  mkdir "$dest"
  local start=$EPOCHREALTIME code=0
  # A guard against a hang: Ctrl-C after 240 s (torva then stops and says so).
  timeout -k 10 -s INT 240 "$torva" get --peer "127.0.0.1:$port" -d "$dest" "$work/t.torrent" 2> "$err" &
  get_pid=$!
  wait "$get_pid" || code=$?
  get_pid=""
  local seconds
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b - a}')
  kill "$seed_pid" 2>/dev/null || true
  wait "$seed_pid" 2>/dev/null || true
  seed_pid=""

  [ "$code" -eq 0 ] || fail "$label: get exited $code after $seconds s: $(tail -3 "$err")"
  # libtorrent tells how the link was made: a seed that requires encryption had an RC4 one.
  if [ "$client" = libtorrent ] && [ "$encryption" = required ]; then
    grep -q '^PEER .* enc=rc4' "$out" || fail "$label: the seed saw no RC4 link: $(grep '^PEER' "$out" || true)"
  fi
  local fetched
  fetched=$(tail -1 "$err" | sed -n 's/^complete: .* (\([0-9]*\) bytes fetched)$/\1/p')
  [ -n "$fetched" ] || fail "$label: no complete line: $(tail -3 "$err")"
  [ "$fetched" -ge "$total" ] && [ "$fetched" -le "$most" ] || fail "$label: fetched $fetched bytes of $total"
  [ "$(cd "$dest" && find . -mindepth 1 | sort)" = "$expected" ] ||
    fail "$label: the files differ from the seed's: $(cd "$dest" && find . -mindepth 1 | sort | tr '\n' ' ')"
  while read -r name; do
    [ -d "$work/seed/$name" ] || cmp -s "$work/seed/$name" "$dest/$name" || fail "$label: $name differs"
  done <<< "$expected"
  rm -rf "$dest"
  echo "$label: ok $seconds s ($fetched bytes fetched)"
}

for client in aria2 libtorrent transmission; do
  run_case "$client" allowed "$client plain"
  run_case "$client" required "$client encryption required"
done
echo "torva get from partner seeds: ok"
