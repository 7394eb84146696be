# Shared by the interop scripts (sourced, not run): a work folder removed at exit (kept when
# TORVA_KEEP_WORK is set) with every background process listed in `pids`, and small helpers.
work="$(mktemp -d)"
chmod 755 "$work"  # opentracker drops to "nobody" and must read its whitelist inside
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${TORVA_KEEP_WORK:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # FILE REGEX SECONDS
  for _ in $(seq 1 $(($3 * 10))); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  return 1
}
require() {  # PROGRAM... ("libtorrent" means the python3 module); exits 77 (skip) when one is missing
  for program in "$@"; do
    if [ "$program" = libtorrent ]; then
      /usr/bin/python3 -c 'import libtorrent' 2> /dev/null || { echo "skip: python3-libtorrent is missing"; exit 77; }
    else
      command -v "$program" > /dev/null || { echo "skip: $program is missing"; exit 77; }
    fi
  done
}

# opentracker on loopback port $tracker_port serving the info hash of METAFILE (Debian's build
# is whitelist-only); the metafile names http://127.0.0.1:$tracker_port/announce, so pick the
# port first with tracker_port=$(free_port). A test that needs a swarm free of earlier peers
# starts another one on a new port (a killed client may never say "stopped").
start_opentracker() {  # METAFILE
  local dir="$work/opentracker-$tracker_port"
  mkdir -m 755 "$dir"
  "$torva" info "$1" | sed -n 's/^info hash: //p' > "$dir/whitelist"
  chmod 644 "$dir/whitelist"
  opentracker -i 127.0.0.1 -p "$tracker_port" -d "$dir" -u nobody -w whitelist > "$dir.log" 2>&1 &
  pids+=($!)
  wait_port "$tracker_port" || fail "opentracker did not start: $(cat "$dir.log")"
}

# Waits until opentracker's scrape counts N seeds (or, with a second argument "leechers", N
# leechers), so that a client announcing next hears of them.
wait_tracker_count() {  # N [seeds|leechers]
  /usr/bin/python3 - "$tracker_port" "$(cat "$work/opentracker-$tracker_port/whitelist")" "$1" "${2:-seeds}" <<'PY' \
    || fail "the tracker never counted $1 ${2:-seeds}"
import re, sys, time, urllib.parse, urllib.request
port, info_hash, want, kind = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
key = rb"8:completei(\d+)e" if kind == "seeds" else rb"10:incompletei(\d+)e"
url = "http://127.0.0.1:%s/scrape?info_hash=%s" % (port, urllib.parse.quote(info_hash))
for _ in range(300):
    body = urllib.request.urlopen(url, timeout=5).read()
    m = re.search(key, body)
    if m and int(m.group(1)) >= want:
        sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
PY
}

# The test's own small tracker (mini_tracker.py) on a free loopback port; sets tracker to its
# announce URL. Every announce is logged in $work/NAME.log.
start_mini_tracker() {  # NAME [mini_tracker options]
  local name="$1"
  shift
  /usr/bin/python3 "$here/mini_tracker.py" --verbose "$@" > "$work/$name.out" 2> "$work/$name.log" &
  pids+=($!)
  wait_for "$work/$name.out" '^PORT' 10 || fail "the tracker did not start: $(cat "$work/$name.log")"
  tracker="http://127.0.0.1:$(awk '/^PORT/{print $2; exit}' "$work/$name.out")/announce"
}

# A fresh copy of torva in $work/NAME, so that its debug log (written beside the executable)
# and its peer logs ($work/NAME/peers/) are its own. Prints the copy's path.
torva_copy() {  # NAME
  mkdir -p "$work/$1"
  cp "$torva" "$work/$1/torva"
  echo "$work/$1/torva"
}

. "$(dirname "${BASH_SOURCE[0]}")/nginx.bash"

# nginx on a free loopback port serving ROOT (byte ranges, keep-alive, sendfile); sets
# nginx_port. Its access log is $work/nginx/access.log.
start_nginx() {  # ROOT [DIRECTIVES for the server block, e.g. "limit_rate 1m;"]
  mkdir -p "$work/nginx/tmp"
  nginx_port=$(free_port)
  nginx_conf "$work/nginx" "$nginx_port" "$1" "${2:-}" > "$work/nginx/nginx.conf"
  nginx -e "$work/nginx/error.log" -p "$work/nginx/" -c "$work/nginx/nginx.conf" > "$work/nginx/out.log" 2>&1 &
  pids+=($!)
  wait_port "$nginx_port" || fail "nginx did not start: $(cat "$work/nginx/error.log")"
}

wait_port() {  # PORT: waits up to 5 s for a listener on loopback
  for _ in $(seq 1 50); do (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0; sleep 0.1; done
  return 1
}
