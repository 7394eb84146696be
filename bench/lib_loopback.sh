# shellcheck shell=bash disable=SC2154,SC2034  # prog, py, interop, work come from the sourcing script
# Shell helpers shared by the loopback benchmark scripts; sourced, not run. The sourcing
# script sets `prog` (prefix for messages) and `py` first, and `work` (its temp folder) before
# anything is started; every process it starts goes into `pids` so the cleanup trap ends it.

pids=()
# The measuring helpers import loopback_proc.py from here.
BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export BENCH_DIR

die() { echo "$prog: $*" >&2; exit 2; }

need() {  # program install-hint
  command -v "$1" > /dev/null || die "$1 is not installed ($2)"
}

need_space() {  # MiB: free room wanted under /tmp
  local avail_mib
  avail_mib=$(df --output=avail -B1M /tmp | tail -1 | tr -d ' ')
  [ "$avail_mib" -ge "$1" ] || die "/tmp has ${avail_mib} MiB free, needs $1 MiB"
}

cleanup() {
  local pid i
  # Newest first: a leecher before its tracker and seed.
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do
    # qbittorrent may take a few seconds to save its state; do not leave it behind.
    for _ in $(seq 1 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null || true
  done
  wait 2> /dev/null || true
  [ -n "${work:-}" ] && rm -rf "$work"
}

trap_cleanup() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

forget() {  # drops a pid from the cleanup list once it has been stopped
  local keep=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  pids=("${keep[@]}")
}

stop() {  # stop PID [SIGNAL]: the signal (default TERM), up to 15 s, then SIGKILL
  kill "-${2:-TERM}" "$1" 2> /dev/null || true
  for _ in $(seq 1 150); do kill -0 "$1" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
  forget "$1"
}

free_port() { "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_line() {  # file pattern seconds
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do
    grep -q "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}

# aria2 cannot be told a peer to dial: a loopback tracker lists the peer, and a copy of the
# metafile (same info dict, so same info hash) announces to it.
#   start_tracker_for PEER_PORT METAFILE COPY OUTFILE   sets tracker_pid
start_tracker_for() {
  "$py" "$interop/mini_tracker.py" --peer "127.0.0.1:$1" > "$4" 2>&1 &
  tracker_pid=$!
  pids+=("$tracker_pid")
  wait_for_line "$4" '^PORT' 10 || die "mini_tracker did not start"
  (cd "$interop" && "$py" -c 'import sys, peer_partner; peer_partner.Metafile(sys.argv[1]).write_local_copy(sys.argv[2], sys.argv[3])' \
    "$2" "$3" "http://127.0.0.1:$(awk '/^PORT/{print $2; exit}' "$4")/announce")
}

# aria2c as a plain leecher on loopback (DHT, LPD, PeX off); the caller appends crypto options
# and the metafile.  aria2_leech_cmd DIR LOGFILE [ADDRESS]   sets the array aria2_cmd
# ADDRESS (default 127.0.0.1) is the loopback address it listens on and dials from.
aria2_leech_cmd() {
  aria2_cmd=(aria2c --no-conf=true --quiet=true --enable-color=false --dir="$1"
             --listen-port="$(free_port)" --interface="${3:-127.0.0.1}" --disable-ipv6=true
             --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false
             --dht-file-path="$work/aria2-dht.dat" --bt-save-metadata=false --file-allocation=none
             --seed-time=0 --log="$2" --log-level=warn)
}
