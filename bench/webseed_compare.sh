#!/usr/bin/env bash
# Web-seed-only download race on loopback: torva get --no-peer, aria2c and libtorrent each
# fetch the same url-list torrent from one local nginx (byte ranges, keep-alive, sendfile),
# one after the other, for each piece length; curl fetching the plain file is the ceiling.
# Prints MiB/s, wall time and CPU per client. Run on demand; see bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/webseed_compare.sh [--size MiB] [--pieces 256K,1M,4M] [--runs N] [--torva PATH]
                                [--clients torva,aria2,libtorrent,curl]
USAGE
}

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
py=/usr/bin/python3   # the one with python3-libtorrent
prog=webseed_compare
# shellcheck source=bench/lib_loopback.sh disable=SC1091
. "$here/lib_loopback.sh"

size_mib=1024
piece_list="256K,1M,4M"
runs=1
torva="$root/build/release/apps/torva/torva"
clients="torva,aria2,libtorrent,curl"
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib="$2"; shift 2 ;;
    --pieces) piece_list="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --torva) torva="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "$prog: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || die "--size wants a whole number of MiB"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
need nginx "apt-get install nginx"
need curl "apt-get install curl"
need aria2c "apt-get install aria2"
[ -x "$torva" ] || die "no torva binary at $torva (use --torva PATH)"
"$py" -c 'import libtorrent' 2> /dev/null || die "$py lacks libtorrent (apt-get install python3-libtorrent)"
need_space $(( size_mib * 2 + 256 ))

work="$(mktemp -d /tmp/webseed-compare.XXXXXX)"
trap_cleanup
mkdir -p "$work/www" "$work/nginx/tmp"
head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$work/www/big.bin"
port=$(free_port)
# shellcheck source=tests/interop/nginx.bash disable=SC1091
. "$root/tests/interop/nginx.bash"
nginx_conf "$work/nginx" "$port" "$work/www" > "$work/nginx/nginx.conf"
nginx -e "$work/nginx/error.log" -p "$work/nginx/" -c "$work/nginx/nginx.conf" > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/big.bin"
curl -s -o /dev/null "$url"   # the file into the page cache

cat > "$work/lt_get.py" <<'PYEOF'
import sys, time
import libtorrent as lt
torrent, save = sys.argv[1], sys.argv[2]
s = lt.session({"enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                "listen_interfaces": "127.0.0.1:0"})
h = s.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save})
while not h.status().is_seeding:
    time.sleep(0.02)
PYEOF

# run LABEL DIR COMMAND...: one download into a fresh DIR; prints a row.
run() {
  local label="$1" dir="$2"
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  sync; echo 1 > /proc/sys/vm/drop_caches 2> /dev/null || true
  curl -s -o /dev/null "$url"
  local t0 t1 cpu
  t0=$(date +%s.%N)
  /usr/bin/time -o "$work/time" -f "%U %S" "$@" > /dev/null 2> "$work/run.err" || true
  t1=$(date +%s.%N)
  cpu=$(tail -1 "$work/time")
  local file
  file=$(find "$dir" -type f -name 'big.bin*' | head -1)
  if ! cmp -s "$work/www/big.bin" "$file"; then
    printf '%-8s %-11s %s\n' "$piece" "$label" "FAILED: $(tail -2 "$work/run.err" | head -1)"
    return
  fi
  awk -v l="$label" -v p="$piece" -v s="$size_mib" -v a="$t0" -v b="$t1" -v c="$cpu" \
    'BEGIN { split(c, u, " "); printf "%-8s %-11s %8.0f MiB/s %7.2f s %6.2f CPU s\n", p, l, s / (b - a), b - a, u[1] + u[2] }'
}

printf '%-8s %-11s %14s %9s %12s\n' piece client rate wall cpu
IFS=, read -r -a client_list <<< "$clients"
IFS=, read -r -a pieces <<< "$piece_list"
for piece in "${pieces[@]}"; do
  "$torva" make -q --piece-length "$piece" -w "$url" -o "$work/big-$piece.torrent" "$work/www/big.bin"
  for round in $(seq 0 $(( runs - 1 ))); do
    # The order turns by one client each round: which download ran just before changes the
    # cost of the next one's page-cache writes on a VM.
    order=()
    for k in "${!client_list[@]}"; do order+=("${client_list[$(( (k + round) % ${#client_list[@]} ))]}"); done
    for c in "${order[@]}"; do
      case "$c" in
        torva) run torva "$work/dl" "$torva" get -q --no-peer -d "$work/dl" "$work/big-$piece.torrent" ;;
        aria2) run aria2c "$work/dl" aria2c -q --seed-time=0 --enable-dht=false --bt-enable-lpd=false \
                 --enable-peer-exchange=false --file-allocation=none --listen-port="$(free_port)" -d "$work/dl" \
                 "$work/big-$piece.torrent" ;;
        libtorrent) run libtorrent "$work/dl" "$py" "$work/lt_get.py" "$work/big-$piece.torrent" "$work/dl" ;;
        curl) run curl "$work/dl" curl -s -o "$work/dl/big.bin" "$url" ;;
        *) die "unknown client $c" ;;
      esac
    done
  done
done
