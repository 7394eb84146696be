#!/usr/bin/env bash
# torva get from web seeds only (--no-peer), on loopback: nginx (byte ranges, keep-alive) for a
# single file and for a multi-file torrent whose files do not start on piece boundaries (one
# name needs percent-encoding), made by torva make -w and by mktorrent -w; then the same from
# python3 -m http.server, which ignores ranges (the sequential fallback).
#   torva_webseed.sh <torva binary>
set -euo pipefail
torva="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.bash"
require nginx mktorrent

mkdir -p "$work/www/set/sub"
head -c 3000000 /dev/urandom > "$work/www/single.bin"
head -c 700001 /dev/urandom > "$work/www/set/a.bin"
head -c 333333 /dev/urandom > "$work/www/set/sub/b c#1.bin"
head -c 1234567 /dev/urandom > "$work/www/set/z.bin"
start_nginx "$work/www"
port=$nginx_port

# get NAME METAFILE EXPECTED-PATH [OPTION...]: a web-seed-only download into $work/NAME, compared.
get() {
  mkdir "$work/$1"
  timeout 120 "$torva" get -q --no-peer "${@:4}" -d "$work/$1" "$2" 2> "$work/$1.err" || fail "$1: get exited $?: $(tail -5 "$work/$1.err")"
  if [ -d "$3" ]; then
    diff -r "$3" "$work/$1/$(basename "$3")" > /dev/null || fail "$1: the files differ"
  else
    cmp -s "$3" "$work/$1/$(basename "$3")" || fail "$1: the file differs"
  fi
}

# Single file: the web seed URL names the file itself.
"$torva" make -q --piece-length 32K -w "http://127.0.0.1:$port/single.bin" -o "$work/single.torrent" "$work/www/single.bin"
"$torva" info "$work/single.torrent" | grep -qx "web seed: http://127.0.0.1:$port/single.bin" || fail "info shows no web seed"
get single "$work/single.torrent" "$work/www/single.bin"
grep -q '"GET /single.bin HTTP/1.1" 206' "$work/nginx/access.log" || fail "no range requests reached nginx"

# Staggered: two connections to the one source, their requests overlapping.
: > "$work/nginx/access.log"
get stagger "$work/single.torrent" "$work/www/single.bin" --web-stagger
connections=$(grep '"GET /single.bin HTTP/1.1" 206' "$work/nginx/access.log" | awk '{print $NF}' | sort -u | wc -l)
[ "$connections" -eq 2 ] || fail "stagger: $connections connections asked, not 2"

# Multi-file: base URL + torrent name + path, percent-encoded; pieces span the files.
"$torva" make -q --piece-length 64K -w "http://127.0.0.1:$port/" -o "$work/set.torrent" "$work/www/set"
get set "$work/set.torrent" "$work/www/set"
grep -q 'GET /set/sub/b%20c%231.bin' "$work/nginx/access.log" || fail "the encoded path was not requested"

# The same folder made by mktorrent, with a base URL that lacks the trailing '/'.
mktorrent -l 15 -w "http://127.0.0.1:$port" -a http://127.0.0.1:1/announce -o "$work/mk.torrent" "$work/www/set" > /dev/null
get mk "$work/mk.torrent" "$work/www/set"

# The piece lengths real torrents use: one piece spans several files, or all of them.
for length in 256K 1M 4M; do
  "$torva" make -q --piece-length "$length" -w "http://127.0.0.1:$port/" -o "$work/set-$length.torrent" "$work/www/set"
  get "set-$length" "$work/set-$length.torrent" "$work/www/set"
done

# A url-list torrent made by libtorrent.
if /usr/bin/python3 -c 'import libtorrent' 2> /dev/null; then
  /usr/bin/python3 - "$work/www" "http://127.0.0.1:$port/" "$work/lt.torrent" <<'PYEOF'
import sys
import libtorrent as lt
root, url, out = sys.argv[1:]
fs = lt.file_storage()
lt.add_files(fs, root + "/set")
t = lt.create_torrent(fs, 65536, flags=lt.create_torrent.v1_only)
t.add_url_seed(url)
lt.set_piece_hashes(t, root)
open(out, "wb").write(lt.bencode(t.generate()))
PYEOF
  "$torva" info "$work/lt.torrent" | grep -qx "web seed: http://127.0.0.1:$port/" || fail "libtorrent's url-list was not read"
  get lt "$work/lt.torrent" "$work/www/set"
fi

# A server that ignores ranges: the sequential fallback, multi-file and single.
pyport=$(free_port)
(cd "$work/www" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$pyport") > "$work/py.log" 2>&1 &
pids+=($!)
wait_port "$pyport" || fail "http.server did not start"
"$torva" make -q --piece-length 64K -w "http://127.0.0.1:$pyport/" -o "$work/pyset.torrent" "$work/www/set"
get pyset "$work/pyset.torrent" "$work/www/set"
"$torva" make -q --piece-length 32K -w "http://127.0.0.1:$pyport/" -o "$work/pysingle.torrent" "$work/www/single.bin"
get pysingle "$work/pysingle.torrent" "$work/www/single.bin"
# The whole file came in one answer: the stream went through every piece in order.
[ "$(grep -c 'GET /single.bin' "$work/py.log")" -eq 1 ] || fail "pysingle: the file was asked for more than once"

# Without reliable sources nothing can be fetched: the download stops only at Ctrl-C.
mkdir "$work/none"
set +e
timeout --preserve-status -s INT 2 "$torva" get --no-peer --no-reliable -d "$work/none" "$work/single.torrent" 2> "$work/none.err"
code=$?
set -e
[ "$code" -eq 1 ] || fail "get without sources exited $code: $(tail -3 "$work/none.err")"
echo "PASS"
