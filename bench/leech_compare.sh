#!/usr/bin/env bash
# Loopback download race: torva, aria2c and libtorrent each fetch the same content, one after
# the other, from one seed (libtorrent or qbittorrent-nox), over plain and RC4 links. Prints
# rate, wall time, CPU and memory per leecher. Run on demand; see bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/leech_compare.sh [--size MiB] [--seed libtorrent|qbittorrent|all]
                              [--crypto plain|rc4|all] [--runs N] [--torva PATH] [--torva-b PATH]
                              [--leechers torva,aria2,libtorrent] [--csv FILE] [--piece-kib KiB]
                              [--no-warmup] [--trace DIR]
  --size MiB    content size (default 1024)
  --seed        which seed(s) to serve from (default all)
  --crypto      plain: the seed refuses encryption; rc4: the seed requires it (default all)
  --runs N      downloads per leecher per seed and crypto mode (default 1)
  --torva PATH  the torva binary (default build/release/apps/torva/torva)
  --torva-b PATH  a second torva binary, the leecher "torva-b" (another build of the same code)
  --leechers    comma-separated subset, in the order to run them (default torva,aria2,libtorrent)
  --csv FILE    also write the table as CSV
  --piece-kib   piece length: 256, 512, 1024, 2048 or 4096 (default 256)
  --no-warmup   measure from the first download of a fresh seed (by default one download,
                not reported, comes first so that every leecher finds the seed warm)
  --trace DIR   also write each download's samples (seconds, bytes on disk) to
                DIR/SEED-CRYPTO-LEECHER-RUN.tsv
EOF
}

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
interop="$root/tests/interop"
py=/usr/bin/python3   # the one with python3-libtorrent
prog=leech_compare
# shellcheck source=bench/lib_loopback.sh disable=SC1091
. "$here/lib_loopback.sh"

size_mib=1024
seeds="all"
cryptos="all"
runs=1
torva="$root/build/release/apps/torva/torva"
torva_b=""
leechers="torva,aria2,libtorrent"
csv=""
piece_kib=256
warmup=1
trace=""

while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib="$2"; shift 2 ;;
    --seed) seeds="$2"; shift 2 ;;
    --crypto) cryptos="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --torva) torva="$2"; shift 2 ;;
    --torva-b) torva_b="$2"; shift 2 ;;
    --leechers) leechers="$2"; shift 2 ;;
    --csv) csv="$2"; shift 2 ;;
    --piece-kib) piece_kib="$2"; shift 2 ;;
    --no-warmup) warmup=0; shift ;;
    --trace) trace="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "leech_compare: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || die "--size wants a whole number of MiB"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
case "$piece_kib" in 256) piece_log=18 ;; 512) piece_log=19 ;; 1024) piece_log=20 ;; 2048) piece_log=21 ;; 4096) piece_log=22 ;; *) die "--piece-kib wants 256, 512, 1024, 2048 or 4096" ;; esac
case "$seeds" in all) seeds="libtorrent qbittorrent" ;; libtorrent|qbittorrent) ;; *) die "bad --seed $seeds" ;; esac
case "$cryptos" in all) cryptos="plain rc4" ;; plain|rc4) ;; *) die "bad --crypto $cryptos" ;; esac
IFS=, read -r -a leecher_list <<< "$leechers"
for l in "${leecher_list[@]}"; do
  case "$l" in torva|torva-b|aria2|libtorrent) ;; *) die "bad leecher $l" ;; esac
done
[ -n "$csv" ] && { : > "$csv" || die "cannot write $csv"; csv="$(cd "$(dirname "$csv")" && pwd)/$(basename "$csv")"; }

need mktorrent "apt-get install mktorrent"
need curl "apt-get install curl"
"$py" -c 'import libtorrent' 2> /dev/null || die "$py lacks libtorrent (apt-get install python3-libtorrent)"
for l in "${leecher_list[@]}"; do
  case "$l" in
    torva) [ -x "$torva" ] || die "no torva binary at $torva (use --torva PATH)" ;;
    torva-b) [ -x "$torva_b" ] || die "the leecher torva-b needs --torva-b PATH" ;;
    aria2) need aria2c "apt-get install aria2" ;;
  esac
done
for s in $seeds; do [ "$s" = qbittorrent ] && need qbittorrent-nox "apt-get install qbittorrent-nox"; done

# Room for the content plus one download at a time (each is deleted once checked).
need_space $(( size_mib * 2 + 256 ))

work="$(mktemp -d /tmp/leech-compare.XXXXXX)"
trap_cleanup

# Runs one leecher and watches it from outside. Samples every 50 ms: bytes allocated under the
# download folder (all three clients write sparse files, so this is what has arrived), the
# process's anonymous memory, and for the libtorrent leech its stdout, whose "PROGRESS 100"
# line ends the measurement (peer_partner.py re-hashes everything after it; that is not the
# leech's work). Prints one tab-separated line:
#   status link rate_MiBps first_pct_s wall_s cpu_s rss_MiB anon_MiB seed_cpu_s
cat > "$work/measure.py" <<'PYEOF'
import argparse, ctypes, json, os, re, signal, subprocess, sys, threading, time, urllib.request
sys.path.insert(0, os.environ["BENCH_DIR"])
from loopback_proc import allocated, proc_cpu, proc_status  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--total", type=int, required=True)
ap.add_argument("--timeout", type=float, required=True)
ap.add_argument("--stdout", required=True)
ap.add_argument("--stderr", required=True)
ap.add_argument("--done-line", help="regex on the leecher's stdout that marks completion")
ap.add_argument("--seed-pid", type=int)
ap.add_argument("--seed-log", help="libtorrent seed: PEER lines appended here tell the link")
ap.add_argument("--qbt-peers", help="qbittorrent seed: torrentPeers URL that tells the link")
ap.add_argument("--trace", help="write every sample (seconds since the start, bytes on disk) here")
ap.add_argument("cmd", nargs=argparse.REMAINDER)
a = ap.parse_args()
cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
PAGE = 1 << 20


def link_from_seed_log(offset):
    """enc= of the PEER lines the libtorrent seed printed since the run began."""
    try:
        with open(a.seed_log, "rb") as f:
            f.seek(offset)
            text = f.read().decode(errors="replace")
    except OSError:
        return "?"
    kinds = []
    for m in re.finditer(r"^PEER \S+ .*\benc=(\w+)", text, re.M):
        k = {"rc4": "rc4", "plaintext": "pe-plain", "none": "plain"}.get(m.group(1))
        if k and k not in kinds:
            kinds.append(k)
    return "+".join(kinds) or "?"


qbt_link = ["?"]


def probe_qbt():
    # 'E': RC4 payload, 'e': encrypted handshake with plain payload, neither: plain handshake.
    try:
        with urllib.request.urlopen(a.qbt_peers, timeout=5) as r:
            peers = json.load(r).get("peers", {})
        kinds = []
        for p in peers.values():
            flags = p.get("flags", "").split()
            k = "rc4" if "E" in flags else "pe-plain" if "e" in flags else "plain"
            if k not in kinds:
                kinds.append(k)
        qbt_link[0] = "+".join(kinds) or "?"
    except Exception:
        pass


def die_with_parent():
    # SIGTERM, not SIGKILL: peer_partner.py removes its temp folder on SIGTERM.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


seed_log_offset = os.path.getsize(a.seed_log) if a.seed_log else 0
seed_cpu0 = proc_cpu(a.seed_pid) if a.seed_pid else None
out = open(a.stdout, "wb")
err = open(a.stderr, "wb")
t0 = time.monotonic()
child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                         preexec_fn=die_with_parent)
pid = child.pid


def end_child():
    child.terminate()
    deadline = time.monotonic() + 5
    while "t" not in reaped and time.monotonic() < deadline:
        time.sleep(0.05)
    if "t" not in reaped:
        child.kill()
        while "t" not in reaped:
            time.sleep(0.05)


def on_signal(signum, frame):
    end_child()
    sys.exit(1)


signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)

# wait4 in a thread: the exit time and the rusage (CPU, peak RSS) come straight from the kernel.
reaped = {}


def reaper():
    _, status, ru = os.wait4(pid, 0)
    reaped.update(t=time.monotonic(), status=status, ru=ru)


threading.Thread(target=reaper, daemon=True).start()

t1 = b1 = t_end = None
samples = []
cpu_end = rss_end = None
anon_peak = 0
done_re = re.compile(a.done_line.encode(), re.M) if a.done_line else None
stdout_seen = 0
timed_out = False
while True:
    now = time.monotonic()
    if "t" in reaped:
        break
    got = allocated(a.dir, a.total)
    samples.append((now - t0, got))
    if t1 is None and got * 100 >= a.total:
        t1, b1 = now, got
        if a.qbt_peers:
            threading.Thread(target=probe_qbt, daemon=True).start()
    anon = proc_status(pid, "RssAnon")
    if anon:
        anon_peak = max(anon_peak, anon)
    if done_re and t_end is None:
        try:
            size = os.path.getsize(a.stdout)
            if size > stdout_seen:
                with open(a.stdout, "rb") as f:
                    if done_re.search(f.read()):
                        t_end = now
                        cpu_end = proc_cpu(pid)
                        rss_end = proc_status(pid, "VmHWM")
                        seed_cpu_end = proc_cpu(a.seed_pid) if a.seed_pid else None
                stdout_seen = size
        except OSError:
            pass
    if now - t0 > a.timeout:
        timed_out = True
        end_child()
        break
    time.sleep(0.05)

code = os.waitstatus_to_exitcode(reaped["status"])
if a.trace:
    with open(a.trace, "w") as f:
        f.writelines("%.3f\t%d\n" % sample for sample in samples)
if t_end is None:
    t_end = reaped["t"]
    ru = reaped["ru"]
    cpu_end = ru.ru_utime + ru.ru_stime
    rss_end = ru.ru_maxrss * 1024
    seed_cpu_end = proc_cpu(a.seed_pid) if a.seed_pid else None
if timed_out:
    status = "FAILED(timeout)"
elif code != 0:
    status = "FAILED(exit %d)" % code
else:
    status = "ok"
if t1 is None or t_end <= t1:
    # Done between two samples (tiny content): no rate to speak of.
    rate = float("nan")
else:
    rate = (a.total - b1) / (t_end - t1) / PAGE
link = link_from_seed_log(seed_log_offset) if a.seed_log else qbt_link[0]
seed_cpu = (seed_cpu_end - seed_cpu0) if seed_cpu0 is not None and seed_cpu_end is not None else float("nan")
first = (t1 - t0) if t1 is not None else float("nan")
print("\t".join([status, link, "%.1f" % rate, "%.2f" % first, "%.2f" % (t_end - t0), "%.2f" % (cpu_end or 0),
                 "%.0f" % ((rss_end or 0) / PAGE), "%.0f" % (anon_peak / PAGE), "%.2f" % seed_cpu]))
PYEOF

size_bytes=$(( size_mib * 1048576 ))
leech_timeout=$(( 120 + size_mib / 4 ))   # generous: 4 MiB/s is far below any client here

echo "leech_compare: $size_mib MiB in $piece_kib KiB pieces, seeds: $seeds, crypto: $cryptos, leechers: ${leecher_list[*]}, runs: $runs" >&2
echo "leech_compare: working in $work" >&2
mkdir -p "$work/seed"
if [ -n "$trace" ]; then
  mkdir -p "$trace" && trace="$(cd "$trace" && pwd)" || die "cannot make the trace folder $trace"
fi
content="$work/seed/content.bin"
head -c "$size_bytes" /dev/urandom > "$content"
# 256 KiB pieces by default: libtorrent downloads faster and cheaper with them than with 1 MiB
# pieces, torva and aria2 the same (bench/README.md).
mktorrent -l "$piece_log" -a http://127.0.0.1:1/announce -o "$work/t.torrent" "$content" > /dev/null
info_hash=$(cd "$interop" && "$py" -c 'import sys, peer_partner; print(peer_partner.Metafile(sys.argv[1]).info_hash)' "$work/t.torrent")

# ---- seeds: each sets seed_pid, seed_port and, for the link column, seed_log or qbt_peers_url

start_libtorrent_seed() {  # crypto
  local enc=disabled
  [ "$1" = rc4 ] && enc=required
  "$py" "$interop/peer_partner.py" --client libtorrent --mode seed --torrent "$work/t.torrent" \
    --save "$work/seed" --encryption "$enc" --time-limit 86400 > "$work/seed.out" 2>&1 &
  seed_pid=$!
  pids+=("$seed_pid")
  wait_for_line "$work/seed.out" '^READY' $(( 60 + size_mib / 20 )) || die "libtorrent seed did not start: $(cat "$work/seed.out")"
  seed_port=$(awk '/^PORT/{print $2; exit}' "$work/seed.out")
  seed_log="$work/seed.out"
  qbt_peers_url=""
}

start_qbittorrent_seed() {  # crypto
  local enc=2 profile="$work/qbt" webui api state i
  [ "$1" = rc4 ] && enc=1       # 0 allows, 1 requires, 2 refuses encryption
  rm -rf "$profile"
  mkdir -p "$profile/qBittorrent/config"
  seed_port=$(free_port)
  webui=$(free_port)
  # Everything that could reach past loopback is off before the first start: DHT, LSD, PeX,
  # UPnP/NAT-PMP, the GeoIP download; it listens and dials on 127.0.0.1 only, TCP only.
  cat > "$profile/qBittorrent/config/qBittorrent.conf" <<EOF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\\DHTEnabled=false
Session\\LSDEnabled=false
Session\\PeXEnabled=false
Session\\Encryption=$enc
Session\\Port=$seed_port
Session\\Interface=lo
Session\\InterfaceName=lo
Session\\InterfaceAddress=127.0.0.1
Session\\BTProtocol=TCP
Session\\QueueingSystemEnabled=false
Session\\AnonymousModeEnabled=false
Session\\GlobalMaxRatio=-1
Session\\AddTorrentPaused=false

[Network]
PortForwardingEnabled=false

[Preferences]
Connection\\ResolvePeerCountries=false
Connection\\UPnP=false
General\\Locale=en
WebUI\\Enabled=true
WebUI\\Address=127.0.0.1
WebUI\\Port=$webui
WebUI\\UseUPnP=false
WebUI\\LocalHostAuth=false
WebUI\\HostHeaderValidation=false
WebUI\\CSRFProtection=false
EOF
  qbittorrent-nox --profile="$profile" --webui-port="$webui" > "$work/qbt.log" 2>&1 &
  seed_pid=$!
  pids+=("$seed_pid")
  api="http://127.0.0.1:$webui/api/v2"
  for i in $(seq 1 200); do curl -sf "$api/app/version" > /dev/null 2>&1 && break; sleep 0.1; done
  curl -sf "$api/app/version" > /dev/null || die "qbittorrent web API did not come up: $(cat "$work/qbt.log")"
  # The same settings again through the API, which also confirms they took.
  curl -sf "$api/app/setPreferences" --data-urlencode "json={\"dht\":false,\"lsd\":false,\"pex\":false,\"upnp\":false,\"encryption\":$enc,\"listen_port\":$seed_port,\"random_port\":false,\"current_interface_address\":\"127.0.0.1\",\"bittorrent_protocol\":1,\"queueing_enabled\":false,\"max_ratio_enabled\":false,\"resolve_peer_countries\":false}" > /dev/null \
    || die "qbittorrent refused the preferences"
  "$py" - "$api/app/preferences" "$enc" "$seed_port" <<'PYEOF' || die "qbittorrent preferences did not take"
import json, sys, urllib.request
p = json.load(urllib.request.urlopen(sys.argv[1]))
want = {"dht": False, "lsd": False, "pex": False, "upnp": False, "encryption": int(sys.argv[2]),
        "listen_port": int(sys.argv[3]), "current_interface_address": "127.0.0.1", "bittorrent_protocol": 1}
bad = {k: p.get(k) for k, v in want.items() if p.get(k) != v}
if bad:
    sys.exit("qbittorrent preferences differ: %r" % bad)
PYEOF
  curl -sf "$api/torrents/add" -F "torrents=@$work/t.torrent" -F "savepath=$work/seed" \
    -F "skip_checking=false" -F "paused=false" -F "contentLayout=Original" > /dev/null || die "qbittorrent refused the torrent"
  for i in $(seq 1 $(( (60 + size_mib / 20) * 10 ))); do
    state=$(curl -sf "$api/torrents/info?hashes=$info_hash" | "$py" -c 'import json, sys; t = json.load(sys.stdin); print("%s %s" % (t[0]["state"], t[0]["progress"]) if t else "none")' 2> /dev/null || echo none)
    case "$state" in uploading\ 1|stalledUP\ 1|forcedUP\ 1) break ;; esac
    sleep 0.1
  done
  case "$state" in uploading\ 1|stalledUP\ 1|forcedUP\ 1) ;; *) die "qbittorrent does not seed (state: $state)" ;; esac
  # It listens once the session is up; wait until the port is open.
  for i in $(seq 1 100); do (exec 3<> "/dev/tcp/127.0.0.1/$seed_port") 2> /dev/null && break; sleep 0.1; done
  seed_log=""
  qbt_peers_url="$api/sync/torrentPeers?hash=$info_hash&rid=0"
}

# ---- one leecher run: appends a row to $work/rows.tsv

run_leecher() {  # seed crypto leecher run
  local seed="$1" crypto="$2" leecher="$3" run="$4" dl="$work/dl" enc=allowed result done_line=() cmd=() tracker_pid="" status
  rm -rf "$dl"; mkdir -p "$dl"
  case "$leecher" in
    torva|torva-b)
      local binary="$torva"
      [ "$leecher" = torva-b ] && binary="$torva_b"
      cmd=("$binary" get -q --peer "127.0.0.1:$seed_port" -d "$dl" "$work/t.torrent") ;;
    aria2)
      start_tracker_for "$seed_port" "$work/t.torrent" "$work/aria2.torrent" "$work/tracker.out"
      aria2_leech_cmd "$dl" "$work/aria2.log"
      cmd=("${aria2_cmd[@]}")
      [ "$crypto" = rc4 ] && cmd+=(--bt-require-crypto=true --bt-min-crypto-level=arc4)
      cmd+=("$work/aria2.torrent") ;;
    libtorrent)
      [ "$crypto" = rc4 ] && enc=required
      cmd=("$py" "$interop/peer_partner.py" --client libtorrent --mode leech --torrent "$work/t.torrent"
           --save "$dl" --connect "127.0.0.1:$seed_port" --encryption "$enc" --time-limit "$leech_timeout")
      done_line=(--done-line '^PROGRESS 100')
  esac
  local measure_args=()
  [ -n "$seed_log" ] && measure_args=(--seed-log "$seed_log")
  [ -n "$qbt_peers_url" ] && measure_args=(--qbt-peers "$qbt_peers_url")
  [ -n "$trace" ] && [ "$run" != warm-up ] && measure_args+=(--trace "$trace/$seed-$crypto-$leecher-$run.tsv")
  # Let the previous run's writeback finish so it does not slow this one.
  sync; sleep 1
  # In the background and waited for, so that a signal reaches the cleanup trap at once.
  "$py" "$work/measure.py" --dir "$dl" --total "$size_bytes" --timeout "$leech_timeout" \
    --stdout "$work/leech.out" --stderr "$work/leech.err" --seed-pid "$seed_pid" \
    "${measure_args[@]}" "${done_line[@]}" -- "${cmd[@]}" > "$work/result" &
  local measure_pid=$!
  pids+=("$measure_pid")
  wait "$measure_pid" || die "measuring $leecher failed"
  forget "$measure_pid"
  result=$(cat "$work/result")
  [ -n "$tracker_pid" ] && stop "$tracker_pid"
  status="${result%%$'\t'*}"
  if [ "$status" = ok ] && ! cmp -s "$dl/content.bin" "$content"; then
    status="FAILED(data)"
  fi
  if [ "$status" != ok ]; then
    echo "leech_compare: $leecher from $seed ($crypto) $status; its last output:" >&2
    tail -n 5 "$work/leech.out" "$work/leech.err" >&2 || true
  fi
  [ "$run" = warm-up ] || printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$seed" "$crypto" "$leecher" "$run" "$status" "${result#*$'\t'}" >> "$work/rows.tsv"
  echo "leech_compare: $seed $crypto $leecher run $run: $status $(tr '\t' ' ' <<< "${result#*$'\t'}")" >&2
  rm -rf "$dl"
}

: > "$work/rows.tsv"
for seed in $seeds; do
  for crypto in $cryptos; do
    "start_${seed}_seed" "$crypto"
    # The first download from a fresh seed also pays for the seed's warm-up (its first
    # reads of the content: up to 1.5 CPU seconds per GiB more in the seed on this VM), so one
    # download that is not reported comes first.
    # The order also turns by one leecher each run, so with --runs N equal to the number of
    # leechers each of them goes first once.
    count=${#leecher_list[@]}
    [ "$warmup" = 1 ] && run_leecher "$seed" "$crypto" "${leecher_list[$((count - 1))]}" warm-up
    for run in $(seq 1 "$runs"); do
      for k in $(seq 0 $((count - 1))); do
        run_leecher "$seed" "$crypto" "${leecher_list[$(( (k + run - 1) % count ))]}" "$run"
      done
    done
    stop "$seed_pid"
  done
done

# ---- report
"$py" - "$work/rows.tsv" "$size_bytes" "$csv" <<'PYEOF'
import math, os, sys
rows_path, total, csv_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
head = ["seed", "crypto", "leecher", "run", "status", "link", "MiB/s 1%-end", "1% at s", "wall s",
        "CPU s", "CPU s/GiB", "peak RSS MiB", "peak anon MiB", "seed CPU s"]
rows = []
with open(rows_path) as f:
    for line in f:
        seed, crypto, leecher, run, status, link, rate, first, wall, cpu, rss, anon, seed_cpu = line.rstrip("\n").split("\t")
        per_gib = float(cpu) / (total / 2**30)
        rows.append([seed, crypto, leecher, run, status, link, rate, first, wall, cpu, "%.2f" % per_gib, rss, anon, seed_cpu])
sys.path.insert(0, os.environ["BENCH_DIR"])
from loopback_proc import print_table  # noqa: E402
print_table(head, rows, 6, csv_path)
PYEOF
if grep -q $'\tFAILED' "$work/rows.tsv"; then exit 1; fi
