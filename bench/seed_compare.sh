#!/usr/bin/env bash
# Loopback seeding race: torva seed and a libtorrent seed each serve the same content to an
# aria2c and a libtorrent leecher at once, taking turns (torva, libtorrent, torva, ...).
# Prints the upload rate, each leecher's rate, and the seed's CPU and memory. --idle S instead
# measures what each seed costs with no peers at all. Run on demand; see bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/seed_compare.sh [--size MiB] [--crypto plain|rc4|all] [--runs N] [--torva PATH]
                             [--csv FILE] [--idle SECONDS]
  --size MiB     content size (default 1024; 64 with --idle)
  --crypto       plain: encryption allowed on every side; rc4: the libtorrent seed and both
                 leechers require it (default plain)
  --runs N       rounds; each round runs the torva seed, then the libtorrent seed (default 1)
  --torva PATH   the torva binary (default build/release/apps/torva/torva)
  --csv FILE     also write the table as CSV
  --idle S       no transfer: each seed's CPU over S seconds with no peers, in % of one core
EOF
}

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
interop="$root/tests/interop"
py=/usr/bin/python3   # the one with python3-libtorrent
prog=seed_compare
# shellcheck source=bench/lib_loopback.sh disable=SC1091
. "$here/lib_loopback.sh"

size_mib=""
cryptos="plain"
runs=1
torva="$root/build/release/apps/torva/torva"
csv=""
idle=""

while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib="$2"; shift 2 ;;
    --crypto) cryptos="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --torva) torva="$2"; shift 2 ;;
    --csv) csv="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "$prog: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

[ -n "$size_mib" ] || { [ -n "$idle" ] && size_mib=64 || size_mib=1024; }
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || die "--size wants a whole number of MiB"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
[ -z "$idle" ] || [[ "$idle" =~ ^[1-9][0-9]*$ ]] || die "--idle wants a whole number of seconds"
case "$cryptos" in all) cryptos="plain rc4" ;; plain|rc4) ;; *) die "bad --crypto $cryptos" ;; esac
[ -n "$csv" ] && { : > "$csv" || die "cannot write $csv"; csv="$(cd "$(dirname "$csv")" && pwd)/$(basename "$csv")"; }

"$py" -c 'import libtorrent' 2> /dev/null || die "$py lacks libtorrent (apt-get install python3-libtorrent)"
[ -x "$torva" ] || die "no torva binary at $torva (use --torva PATH)"
[ -n "$idle" ] || need aria2c "apt-get install aria2"
# The content plus two downloads at a time (deleted once checked).
need_space $(( size_mib * 3 + 256 ))

work="$(mktemp -d /tmp/seed-compare.XXXXXX)"
trap_cleanup

size_bytes=$(( size_mib * 1048576 ))
leech_timeout=$(( 120 + size_mib / 4 ))   # generous: 4 MiB/s is far below any client here

# Starts both leechers at once and watches them and the seed from outside, every 50 ms: bytes
# allocated under each download folder (both write sparse files, so this is what has
# arrived), the seed's anonymous memory. Ends for aria2 once the whole content is allocated
# (or at its exit), for the libtorrent leech at its "PROGRESS 100" line (or its exit); that one
# is then paused (SIGSTOP) until the other is done,
# because peer_partner.py re-hashes the whole download after it, which is neither leecher's nor
# the seed's work but would take CPU from them. The seed's peak RSS is reset (clear_refs) at the
# start, so it covers serving only. Prints one tab-separated line:
#   status upload_MiBps window_s aria2_MiBps lt_MiBps aria2_1pct_s aria2_wall_s lt_1pct_s
#   lt_wall_s seed_cpu_s seed_rss_MiB seed_anon_MiB lt_link
cat > "$work/measure.py" <<'PYEOF'
import argparse, ctypes, os, re, signal, subprocess, sys, threading, time
sys.path.insert(0, os.environ["BENCH_DIR"])
from loopback_proc import allocated, proc_cpu, proc_status  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--total", type=int, required=True)
ap.add_argument("--timeout", type=float, required=True)
ap.add_argument("--seed-pid", type=int, required=True)
ap.add_argument("--aria2", nargs=3, metavar=("DIR", "CMDFILE", "OUTPREFIX"), required=True)
ap.add_argument("--lt", nargs=3, metavar=("DIR", "CMDFILE", "OUTPREFIX"), required=True)
a = ap.parse_args()
MIB = 1 << 20


def die_with_parent():
    # SIGTERM, not SIGKILL: peer_partner.py removes its temp folder on SIGTERM.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Leech:
    def __init__(self, name, paths, done_line=None):
        self.name, self.dir = name, paths[0]
        with open(paths[1], "rb") as f:
            cmd = [c.decode() for c in f.read().split(b"\0") if c]
        self.stdout_path = paths[2] + ".out"
        self.done_re = re.compile(done_line.encode(), re.M) if done_line else None
        self.t1 = self.b1 = self.t_end = None
        self.reaped = {}
        self.stopped = False
        self.t0 = time.monotonic()
        self.child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=open(self.stdout_path, "wb"),
                                      stderr=open(paths[2] + ".err", "wb"), preexec_fn=die_with_parent)
        threading.Thread(target=self._reap, daemon=True).start()

    def _reap(self):
        _, status, _ = os.wait4(self.child.pid, 0)
        self.reaped.update(t=time.monotonic(), status=status)

    def sample(self, now):
        if self.t_end is not None:
            return
        if "t" in self.reaped:
            self.t_end = self.reaped["t"]
            return
        got = allocated(self.dir, a.total)
        if self.t1 is None and got * 100 >= a.total:
            self.t1, self.b1 = now, got
        if got >= a.total and not self.done_re:
            # Everything has arrived and is written. aria2 then checks the last piece and
            # tells the tracker it stops (about 2 s) before it exits; not the seed's time.
            self.t_end = now
            return
        if self.done_re:
            try:
                with open(self.stdout_path, "rb") as f:
                    if self.done_re.search(f.read()):
                        self.t_end = now
                        self.child.send_signal(signal.SIGSTOP)
                        self.stopped = True
            except OSError:
                pass

    def resume(self):
        if self.stopped:
            self.child.send_signal(signal.SIGCONT)
            self.stopped = False

    def finish(self, grace):
        """Waits for the exit (the libtorrent leech re-hashes first); ends it after grace."""
        self.resume()
        deadline = time.monotonic() + grace
        while "t" not in self.reaped and time.monotonic() < deadline:
            time.sleep(0.05)
        if "t" not in self.reaped:
            self.child.terminate()
            deadline = time.monotonic() + 5
            while "t" not in self.reaped and time.monotonic() < deadline:
                time.sleep(0.05)
            if "t" not in self.reaped:
                self.child.kill()
                while "t" not in self.reaped:
                    time.sleep(0.05)
            return "timeout"
        return os.waitstatus_to_exitcode(self.reaped["status"])

    def first(self):
        return self.t1 - self.t0 if self.t1 is not None else float("nan")

    def rate(self):
        if self.t1 is None or self.t_end is None or self.t_end <= self.t1:
            return float("nan")  # done between two samples (tiny content)
        return (a.total - self.b1) / (self.t_end - self.t1) / MIB


leeches = []


def on_signal(signum, frame):
    # SIGTERM first: peer_partner.py removes its temp folder then.
    for l in leeches:
        l.resume()
        if "t" not in l.reaped:
            l.child.terminate()
    deadline = time.monotonic() + 5
    while any("t" not in l.reaped for l in leeches) and time.monotonic() < deadline:
        time.sleep(0.05)
    for l in leeches:
        if "t" not in l.reaped:
            l.child.kill()
    sys.exit(1)


signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)

seed = a.seed_pid
try:
    with open("/proc/%d/clear_refs" % seed, "w") as f:
        f.write("5")  # resets VmHWM: the peak while serving, not while checking at start
except OSError:
    pass
cpu0 = proc_cpu(seed)
t0 = time.monotonic()
leeches.append(Leech("aria2", a.aria2))
leeches.append(Leech("libtorrent", a.lt, done_line=r"^PROGRESS 100"))
anon_peak = 0
served0 = None
timed_out = False
while True:
    now = time.monotonic()
    for l in leeches:
        l.sample(now)
    if served0 is None and any(l.t1 is not None for l in leeches):
        served0 = sum(allocated(l.dir, a.total) for l in leeches)  # both folders at the first 1%
    anon = proc_status(seed, "RssAnon")
    if anon:
        anon_peak = max(anon_peak, anon)
    if all(l.t_end is not None for l in leeches):
        break
    if now - t0 > a.timeout:
        timed_out = True
        break
    time.sleep(0.05)
cpu1 = proc_cpu(seed)
rss_peak = proc_status(seed, "VmHWM") or 0
t_last = time.monotonic() if timed_out else max(l.t_end for l in leeches)

codes = [(l.name, l.finish(0 if timed_out else 120)) for l in leeches]
bad = ["%s %s" % (n, "timeout" if c == "timeout" else "exit %d" % c) for n, c in codes if c != 0]
status = "FAILED(%s)" % ", ".join(bad) if bad else "ok"

starts = [(l.t1, l.b1) for l in leeches if l.t1 is not None]
if len(starts) == len(leeches) and not timed_out:
    # Bytes that were still to come when the first leecher reached 1%.
    t1 = min(t for t, _ in starts)
    served_after = len(leeches) * a.total - served0
    window = t_last - t1
    upload = served_after / window / MIB if window > 0 else float("nan")
else:
    window = upload = float("nan")

link = "?"
try:
    with open(leeches[1].stdout_path) as f:
        m = re.search(r"^PEER \S+ .*\benc=(\w+)", f.read(), re.M)
    if m:
        link = {"rc4": "rc4", "plaintext": "pe-plain", "none": "plain"}.get(m.group(1), "?")
except OSError:
    pass

seed_cpu = cpu1 - cpu0 if cpu0 is not None and cpu1 is not None else float("nan")
print("\t".join([status, "%.1f" % upload, "%.2f" % window,
                 "%.1f" % leeches[0].rate(), "%.1f" % leeches[1].rate(),
                 "%.2f" % leeches[0].first(), "%.2f" % ((leeches[0].t_end or now) - leeches[0].t0),
                 "%.2f" % leeches[1].first(), "%.2f" % ((leeches[1].t_end or now) - leeches[1].t0),
                 "%.2f" % seed_cpu, "%.0f" % (rss_peak / MIB), "%.0f" % (anon_peak / MIB), link]))
PYEOF

echo "$prog: $size_mib MiB in 256 KiB pieces, $([ -n "$idle" ] && echo "idle ${idle} s" || echo "crypto: $cryptos"), runs: $runs" >&2
echo "$prog: working in $work" >&2
mkdir -p "$work/seed"
content="$work/seed/content.bin"
head -c "$size_bytes" /dev/urandom > "$content"
"$torva" make -q "$content" -o "$work/t.torrent" --piece-length 256K -t http://127.0.0.1:1/announce \
  || die "torva make failed"
info_hash=$(cd "$interop" && "$py" -c 'import sys, peer_partner; print(peer_partner.Metafile(sys.argv[1]).info_hash)' "$work/t.torrent")
if command -v mktorrent > /dev/null; then
  # A second opinion on the metafile: the same info dict from another maker.
  mktorrent -l 18 -a http://127.0.0.1:1/announce -o "$work/m.torrent" "$content" > /dev/null
  other=$(cd "$interop" && "$py" -c 'import sys, peer_partner; print(peer_partner.Metafile(sys.argv[1]).info_hash)' "$work/m.torrent")
  [ "$other" = "$info_hash" ] || die "torva make and mktorrent disagree: $info_hash against $other"
  echo "$prog: info hash $info_hash (the same from mktorrent)" >&2
fi

# ---- seeds: each sets seed_pid and seed_port

start_torva_seed() {  # crypto (torva accepts whatever a leecher offers)
  seed_port=$(free_port)
  "$torva" seed --port "$seed_port" "$work/t.torrent" "$work/seed" 2> "$work/seed.out" &
  seed_pid=$!
  pids+=("$seed_pid")
  wait_for_line "$work/seed.out" '^seeding ' $(( 60 + size_mib / 20 )) || die "torva seed did not start: $(cat "$work/seed.out")"
  # It prints "seeding" once checked; give it a moment to listen.
  for _ in $(seq 1 50); do (exec 3<> "/dev/tcp/127.0.0.1/$seed_port") 2> /dev/null && break; sleep 0.1; done
}

start_libtorrent_seed() {  # crypto
  local enc=allowed
  [ "$1" = rc4 ] && enc=required
  "$py" "$interop/peer_partner.py" --client libtorrent --mode seed --torrent "$work/t.torrent" \
    --save "$work/seed" --encryption "$enc" --time-limit 86400 > "$work/seed.out" 2>&1 &
  seed_pid=$!
  pids+=("$seed_pid")
  wait_for_line "$work/seed.out" '^READY' $(( 60 + size_mib / 20 )) || die "libtorrent seed did not start: $(cat "$work/seed.out")"
  seed_port=$(awk '/^PORT/{print $2; exit}' "$work/seed.out")
}

stop_seed() {  # seed: torva reports its upload total on Ctrl-C
  if [ "$1" = torva ]; then
    stop "$seed_pid" INT
    seed_said=$(tr '\r' '\n' < "$work/seed.out" | sed -n 's/^stopped: \([0-9]*\) bytes uploaded$/\1/p')
  else
    stop "$seed_pid"
    seed_said=""
  fi
}

aria2_crypto_opts() {  # crypto
  if [ "$1" = rc4 ]; then echo "--bt-require-crypto=true --bt-min-crypto-level=arc4"; fi
}

# Which link aria2 gets from this seed, from its debug log (too heavy to keep on during the
# measured run): a short fetch, ended once the BitTorrent handshake is through. aria2 dials
# with the encrypted handshake first and tells what the seed chose.
probe_aria2_link() {  # crypto; sets aria2_link: plain, pe-plain, rc4 or ?
  local dl="$work/probe" log="$work/probe.log" aria2_pid link="?"
  rm -rf "$dl" "$log"; mkdir -p "$dl"
  start_tracker_for "$seed_port" "$work/t.torrent" "$work/aria2.torrent" "$work/tracker.out"
  aria2_leech_cmd "$dl" "$log"
  # shellcheck disable=SC2046
  "${aria2_cmd[@]}" --log-level=debug --max-download-limit=16K $(aria2_crypto_opts "$1") "$work/aria2.torrent" > /dev/null 2>&1 &
  aria2_pid=$!
  pids+=("$aria2_pid")
  if wait_for_line "$log" "From: 127.0.0.1:$seed_port handshake" 20; then
    if grep -q "peer prefers ARC4" "$log"; then link=rc4
    elif grep -q "peer prefers plaintext" "$log"; then link=pe-plain
    else link=plain
    fi
  fi
  stop "$aria2_pid"
  stop "$tracker_pid"
  rm -rf "$dl" "$log"
  aria2_link="$link"
}

# What aria2 got in the race itself: the probe's answer, unless the seed refused its encrypted
# handshake there (aria2 then retries with a plain one, or gives up on the peer for a while
# when it requires encryption); each refusal is counted.
aria2_race_link() {
  local refused retried
  refused=$(grep -c -e "Retry using legacy BitTorrent handshake" -e "legacy BitTorrent handshake is disabled by preference" "$work/aria2.log" || true)
  retried=$(grep -c "Retry using legacy BitTorrent handshake" "$work/aria2.log" || true)
  [ "$retried" -gt 0 ] && aria2_link=plain
  [ "$refused" -gt 0 ] && aria2_link="$aria2_link ($refused MSE refused)"
  true
}

# ---- one race: both leechers at once; appends a row to $work/rows.tsv

race() {  # seed crypto run
  local seed="$1" crypto="$2" run="$3" enc=allowed result status measure_pid f
  local adl="$work/dl-aria2" ldl="$work/dl-libtorrent"
  "start_${seed}_seed" "$crypto"
  probe_aria2_link "$crypto"
  rm -rf "$adl" "$ldl" "$work/aria2.log"; mkdir -p "$adl" "$ldl"   # aria2 appends to its log
  start_tracker_for "$seed_port" "$work/t.torrent" "$work/aria2.torrent" "$work/tracker.out"
  # From 127.0.0.2: the libtorrent leech dials from 127.0.0.1, and torva seed keeps one
  # connection per address (it drops a second one right after the handshake).
  aria2_leech_cmd "$adl" "$work/aria2.log" 127.0.0.2
  # Info level: the log then tells whether its encrypted handshake was refused and it fell back
  # (a handful of lines per piece; the same cost against either seed).
  # shellcheck disable=SC2046
  printf '%s\0' "${aria2_cmd[@]}" --log-level=info $(aria2_crypto_opts "$crypto") "$work/aria2.torrent" > "$work/aria2.cmd"
  [ "$crypto" = rc4 ] && enc=required
  printf '%s\0' "$py" "$interop/peer_partner.py" --client libtorrent --mode leech --torrent "$work/t.torrent" \
    --save "$ldl" --connect "127.0.0.1:$seed_port" --encryption "$enc" --time-limit "$leech_timeout" > "$work/lt.cmd"
  # Let earlier writeback finish so it does not slow this race.
  sync; sleep 1
  # In the background and waited for, so that a signal reaches the cleanup trap at once.
  "$py" "$work/measure.py" --total "$size_bytes" --timeout "$leech_timeout" --seed-pid "$seed_pid" \
    --aria2 "$adl" "$work/aria2.cmd" "$work/aria2" --lt "$ldl" "$work/lt.cmd" "$work/lt" > "$work/result" &
  measure_pid=$!
  pids+=("$measure_pid")
  wait "$measure_pid" || die "measuring the race against the $seed seed failed"
  forget "$measure_pid"
  result=$(cat "$work/result")
  stop "$tracker_pid"
  aria2_race_link
  stop_seed "$seed"
  status="${result%%$'\t'*}"
  if [ "$status" = ok ]; then
    for f in "$adl" "$ldl"; do
      cmp -s "$f/content.bin" "$content" || status="FAILED(data ${f##*-})"
    done
  fi
  if [ "$status" != ok ]; then
    echo "$prog: $seed seed ($crypto) $status; last output:" >&2
    tail -n 5 "$work/seed.out" "$work/aria2.out" "$work/aria2.err" "$work/lt.out" "$work/lt.err" >&2 || true
  fi
  if [ -n "$seed_said" ] && [ "$seed_said" -lt $(( 2 * size_bytes )) ]; then
    echo "$prog: torva seed says it uploaded $seed_said bytes, less than the $(( 2 * size_bytes )) both leechers got" >&2
  fi
  # seed crypto run status, the measured figures but the link, aria2's link, libtorrent's link
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$seed" "$crypto" "$run" "$status" "$(cut -f2-12 <<< "$result")" \
    "$aria2_link"$'\t'"$(cut -f13 <<< "$result")" >> "$work/rows.tsv"
  echo "$prog: $seed $crypto run $run: $status $(tr '\t' ' ' <<< "${result#*$'\t'}") aria2-link $aria2_link${seed_said:+ seed-says $seed_said}" >&2
  rm -rf "$adl" "$ldl"
}

# ---- idle: a seed with no peers; CPU over the interval in % of one core

idle_seed() {  # seed run
  local seed="$1" run="$2" out
  "start_${seed}_seed" plain
  sleep 2   # past start-up work
  out=$("$py" - "$seed_pid" "$idle" <<'PYEOF'
import os, sys, time
pid, secs = int(sys.argv[1]), float(sys.argv[2])
def cpu(path):
    # schedstat: nanoseconds on a CPU; /proc/PID/stat counts in 10 ms ticks, too coarse here.
    with open(path) as f:
        return int(f.read().split()[0]) / 1e9
def threads():
    # The main thread apart: for the libtorrent seed it is the Python side (peer_partner.py
    # polls the session 10 times a second), the others are libtorrent's own.
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            out[int(tid)] = cpu("/proc/%d/task/%s/schedstat" % (pid, tid))
        except OSError:
            pass
    return out
a0, t0 = threads(), time.monotonic()
time.sleep(secs)
a1, t1 = threads(), time.monotonic()
span = t1 - t0
total = sum(a1.values()) - sum(a0.get(t, 0) for t in a1)
rest = total - (a1.get(pid, 0) - a0.get(pid, 0))
print("%.3f\t%.2f\t%.2f\t%d\t%.0f" % (total, 100 * total / span, 100 * rest / span, len(a1),
      int(open("/proc/%d/status" % pid).read().split("VmRSS:")[1].split()[0]) / 1024))
PYEOF
)
  stop_seed "$seed"
  printf '%s\t%s\t%s\n' "$seed" "$run" "$out" >> "$work/idle.tsv"
  echo "$prog: idle $seed run $run: $(tr '\t' ' ' <<< "$out")" >&2
}

if [ -n "$idle" ]; then
  : > "$work/idle.tsv"
  for run in $(seq 1 "$runs"); do
    for seed in torva libtorrent; do idle_seed "$seed" "$run"; done
  done
  "$py" - "$work/idle.tsv" "$idle" "$csv" <<'PYEOF'
import os, sys
rows_path, secs, csv_path = sys.argv[1], sys.argv[2], sys.argv[3]
head = ["seed", "run", "idle s", "CPU s", "% of a core", "% without main thread", "threads", "RSS MiB"]
rows = []
with open(rows_path) as f:
    for line in f:
        seed, run, cpu, pct, rest, threads, rss = line.rstrip("\n").split("\t")
        # Only the libtorrent seed has a main thread that is not the seed's own work.
        rows.append([seed, run, secs, cpu, pct, rest if seed == "libtorrent" else "-", threads, rss])
sys.path.insert(0, os.environ["BENCH_DIR"])
from loopback_proc import print_table  # noqa: E402
print_table(head, rows, 2, csv_path)
PYEOF
  exit 0
fi

: > "$work/rows.tsv"
for crypto in $cryptos; do
  for run in $(seq 1 "$runs"); do
    for seed in torva libtorrent; do race "$seed" "$crypto" "$run"; done
  done
done

# ---- report
"$py" - "$work/rows.tsv" "$size_bytes" "$csv" <<'PYEOF'
import math, os, sys
rows_path, total, csv_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
head = ["seed", "crypto", "run", "status", "link aria2", "link lt", "upload MiB/s", "window s",
        "aria2 MiB/s", "lt MiB/s", "aria2 1% at s", "aria2 wall s", "lt 1% at s", "lt wall s",
        "seed CPU s", "CPU s/GiB", "peak RSS MiB", "peak anon MiB"]
rows = []
with open(rows_path) as f:
    for line in f:
        (seed, crypto, run, status, upload, window, ar, lr, af, aw, lf, lw, cpu, rss, anon,
         alink, llink) = line.rstrip("\n").split("\t")
        per_gib = float(cpu) / (2 * total / 2**30)  # both leechers got the whole content
        rows.append([seed, crypto, run, status, alink, llink, upload, window, ar, lr, af, aw, lf, lw,
                     cpu, "%.2f" % per_gib, rss, anon])
sys.path.insert(0, os.environ["BENCH_DIR"])
from loopback_proc import print_table  # noqa: E402
print_table(head, rows, 6, csv_path)
PYEOF
if grep -q $'\tFAILED' "$work/rows.tsv"; then exit 1; fi
