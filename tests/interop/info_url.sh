#!/usr/bin/env bash
# torva info with an http URL: a metafile served by a local HTTP server loads like a file;
# a refused connection, an error status and a body that is not a metafile fail clearly.
set -u
torva="$1"
work=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/www" "$work/data"
head -c 300000 /dev/urandom > "$work/data/sample.bin"
mktorrent -l 15 -a http://127.0.0.1:1/announce -o "$work/www/sample.torrent" "$work/data/sample.bin" >/dev/null
echo "this is not a metafile" > "$work/www/plain.torrent"

port=$(free_port)
(cd "$work/www" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$port" >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do
  /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done

from_file=$("$torva" info "$work/www/sample.torrent"); rc=$?
check "info from the file" '[ $rc -eq 0 ]'
from_url=$("$torva" info "http://127.0.0.1:$port/sample.torrent"); rc=$?
check "info by URL exits 0" '[ $rc -eq 0 ]'
check "info by URL gives the same text" '[ "$from_url" = "$from_file" ]'

err=$("$torva" info "http://127.0.0.1:$port/missing.torrent" 2>&1 >/dev/null); rc=$?
check "404 exits 2" '[ $rc -eq 2 ]'
check "404 says so ($err)" '[[ "$err" == *404* ]]'

err=$("$torva" info "http://127.0.0.1:$port/plain.torrent" 2>&1 >/dev/null); rc=$?
check "a body that is not a metafile exits 2" '[ $rc -eq 2 ]'
check "a body that is not a metafile gives one line" '[ $(printf "%s\n" "$err" | wc -l) -eq 1 ]'

closed=$(free_port)
start=$(date +%s)
err=$("$torva" info "http://127.0.0.1:$closed/sample.torrent" 2>&1 >/dev/null); rc=$?
check "a refused connection exits 2" '[ $rc -eq 2 ]'
check "a refused connection says so ($err)" '[[ "$err" == *"Connection refused"* ]]'
check "a refused connection fails without long retries" '[ $(( $(date +%s) - start )) -lt 15 ]'

[ $fail -eq 0 ] && echo "info_url: all checks passed"
exit $fail
