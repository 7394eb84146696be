#!/usr/bin/python3
"""Run one real BitTorrent client (libtorrent, aria2 or transmission) as a loopback test partner.

stdout (flushed, one event per line):
  PORT <n>                       the partner listens on <bind address>:<n>
  READY                          data checked; the torrent is being served or fetched
  PEER <ip:port> key=value ...   a connected peer (libtorrent and aria2 only)
  PROGRESS <percent>             now and then, on change
  UPLOADED <bytes>               --exit-after-upload reached (then exit 0)
  DONE                           leech complete and its data re-hashed here (then exit 0)
  ERROR <text>                   why the partner gives up (then a non-zero exit)
Exit: 0 DONE, UPLOADED, or a seed stopped by SIGTERM/SIGINT/SIGHUP; 1 failure (a leech
stopped before DONE too); 2 bad usage or unreadable metafile; 3 time limit.

Nothing leaves the machine: the client works on a private copy of the metafile whose
trackers are only --tracker (or none) and whose web seeds and DHT nodes are removed, and
DHT, local discovery, peer exchange and port mapping are off.
"""
import argparse
import ctypes
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

EXIT_OK, EXIT_FAIL, EXIT_USAGE, EXIT_TIMEOUT = 0, 1, 2, 3


class Failure(Exception):
    pass


def say(*words):
    print(*words, flush=True)


# ---------------------------------------------------------------- metafile

def bdecode(data, pos=0):
    """Returns (value, end). Dict values are kept together with their raw byte span so
    the info dictionary can be written back byte for byte (same info hash)."""
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c == b"l":
        pos += 1
        out = []
        while data[pos:pos + 1] != b"e":
            v, pos = bdecode(data, pos)
            out.append(v)
        return out, pos + 1
    if c == b"d":
        pos += 1
        out = {}
        while data[pos:pos + 1] != b"e":
            k, pos = bdecode(data, pos)
            start = pos
            v, pos = bdecode(data, pos)
            out[k] = (v, data[start:pos])
        return out, pos + 1
    if c.isdigit():
        colon = data.index(b":", pos)
        n = int(data[pos:colon])
        if colon + 1 + n > len(data):
            raise ValueError("truncated string")
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    raise ValueError("bad bencode at %d" % pos)


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(type(v))


def plain(v):
    """Strips the raw spans bdecode keeps beside dict values."""
    if isinstance(v, dict):
        return {k: plain(x[0]) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


class Metafile:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        try:
            top, _ = bdecode(data)
            self.info_raw = top[b"info"][1]
            info = plain(top[b"info"][0])
            self.piece_length = info[b"piece length"]
            pieces = info[b"pieces"]
            self.hashes = [pieces[i:i + 20] for i in range(0, len(pieces), 20)]
            self.name = info[b"name"].decode()
            if b"files" in info:
                self.files = [(os.path.join(self.name, *(p.decode() for p in f[b"path"])),
                               f[b"length"]) for f in info[b"files"]]
            else:
                self.files = [(self.name, info[b"length"])]
        except (ValueError, KeyError, TypeError, IndexError, UnicodeDecodeError) as e:
            raise Failure("cannot read metafile %s: %r" % (path, e))
        self.info_hash = hashlib.sha1(self.info_raw).hexdigest()
        self.total = sum(n for _, n in self.files)

    def write_local_copy(self, path, tracker):
        """The same info dict with only our tracker (or none): no announce-list, web
        seeds or DHT nodes that could send a client off this machine."""
        top = b"d"
        if tracker:
            top += bencode(b"announce") + bencode(tracker.encode())
        top += bencode(b"info") + self.info_raw + b"e"
        with open(path, "wb") as f:
            f.write(top)

    def verify(self, save):
        """Re-hashes the data under `save`; returns the number of bad pieces."""
        digests = []
        buf = b""
        try:
            for rel, length in self.files:
                if not length:
                    continue  # clients differ on creating empty files; they hold no data
                left = length
                with open(os.path.join(save, rel), "rb") as f:
                    while left:
                        chunk = f.read(min(left, self.piece_length - len(buf)))
                        if not chunk:
                            raise Failure("%s is shorter than the metafile says" % rel)
                        left -= len(chunk)
                        buf += chunk
                        if len(buf) == self.piece_length:
                            digests.append(hashlib.sha1(buf).digest())
                            buf = b""
        except OSError as e:
            raise Failure("cannot read the data: %s" % e)
        if buf:
            digests.append(hashlib.sha1(buf).digest())
        if len(digests) != len(self.hashes):
            raise Failure("%d pieces of data, %d in the metafile" % (len(digests), len(self.hashes)))
        return sum(a != b for a, b in zip(digests, self.hashes))


# ---------------------------------------------------------------- helpers

def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def is_local_address(host):
    """True for an IPv4 address this machine (or this network namespace) owns: binding
    to it only works then. Keeps partners from reaching anything off the machine."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((host, 0))
        return True
    except OSError:
        return False


def listening(port):
    """True when some socket listens on TCP `port` (any address), read from /proc."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def die_with_parent():
    # The client must not outlive us, even if we are killed with SIGKILL.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def peer_id_text(raw):
    """Printable client prefix of a peer id, e.g. -lt2080- or A2-1-36-0-."""
    head = raw[:8]
    return "".join(chr(b) if 0x21 <= b < 0x7f else "." for b in head)


class Child:
    """A client process whose combined output goes to a log file (and, when wanted, to a
    line callback, splitting on CR too since progress lines are redrawn with CR)."""

    def __init__(self, argv, log_path, on_line=None, cwd=None):
        self.log_path = log_path
        self.log = open(log_path, "ab", buffering=0)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=cwd,
                                     preexec_fn=die_with_parent)
        self.on_line = on_line
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                break
            self.log.write(chunk)
            pending += chunk.replace(b"\r", b"\n")
            *lines, pending = pending.split(b"\n")
            if self.on_line:
                for line in lines:
                    if line.strip():
                        self.on_line(line.decode(errors="replace").strip())

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=5.0):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(2)
        self.log.close()


class Status:
    """What a client reports on each poll."""

    def __init__(self):
        self.ready = False        # checking finished, torrent active
        self.progress = 0.0       # percent of verified data
        self.complete = False     # the client holds every piece
        self.uploaded = 0         # payload bytes sent (when the client tells)
        self.peers = []           # [(endpoint text, info text)]


# ---------------------------------------------------------------- libtorrent

class LibtorrentPartner:
    def __init__(self, args, meta, metafile, work):
        import libtorrent as lt
        self.lt = lt
        self.args = args
        policy = {"required": lt.enc_policy.forced, "allowed": lt.enc_policy.enabled,
                  "disabled": lt.enc_policy.disabled}[args.encryption]
        level = args.enc_level or ("rc4" if args.encryption == "required" else "both")
        settings = {
            "listen_interfaces": "%s:%d" % (args.bind, args.port),
            "enable_dht": False, "enable_lsd": False, "enable_upnp": False,
            "enable_natpmp": False, "enable_ip_notifier": False, "dht_bootstrap_nodes": "",
            # Our engine speaks TCP only.
            "enable_outgoing_utp": False, "enable_incoming_utp": False,
            "enable_outgoing_tcp": True, "enable_incoming_tcp": True,
            "allow_multiple_connections_per_ip": True,
            # Keep the link after the leech completes, so both ends can still report it.
            "close_redundant_connections": False,
            "no_connect_privileged_ports": False,
            "upload_rate_limit": args.upload_limit or 0,
            "download_rate_limit": args.download_limit or 0,
            # The test may already have stopped the tracker when we shut down.
            "stop_tracker_timeout": 1,
            "out_enc_policy": int(policy), "in_enc_policy": int(policy),
            "allowed_enc_level": int(getattr(lt.enc_level, level)),
            "prefer_rc4": level == "rc4",
            "alert_mask": int(lt.alert.category_t.error_notification
                              | lt.alert.category_t.status_notification
                              | lt.alert.category_t.connect_notification),
        }
        self.ses = lt.session(settings)
        if args.upload_limit or args.download_limit:
            # Local peers are exempt from rate limits unless every address is in the global class.
            everyone = lt.ip_filter()
            everyone.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
            self.ses.set_peer_class_filter(everyone)
        self.port = self._wait_listen()
        atp = lt.add_torrent_params()
        atp.ti = lt.torrent_info(metafile)
        atp.save_path = args.save
        atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        self.handle = self.ses.add_torrent(atp)
        self.targets = list(args.connect)
        self.last_dial = 0.0

    def _wait_listen(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.ses.wait_for_alert(500)
            for a in self.ses.pop_alerts():
                if isinstance(a, self.lt.listen_failed_alert):
                    raise Failure("libtorrent cannot listen: %s" % a.message())
                if isinstance(a, self.lt.listen_succeeded_alert):
                    return self.ses.listen_port()
        raise Failure("libtorrent did not start listening")

    def poll(self):
        lt = self.lt
        st = self.handle.status()
        s = Status()
        for a in self.ses.pop_alerts():
            if isinstance(a, (lt.torrent_error_alert, lt.file_error_alert)):
                raise Failure("libtorrent: %s" % a.message())
            # A fast transfer can open and close a link between two polls; a peer id on
            # the disconnect means the handshake was done.
            pid = bytes(a.pid.to_bytes()) if isinstance(a, lt.peer_disconnected_alert) else b""
            if pid.strip(b"\0"):
                s.peers.append(("%s:%d" % a.ip, "client=? id=%s enc=? dir=? closed=1"
                                % peer_id_text(pid)))
        s.ready = st.state in (lt.torrent_status.downloading, lt.torrent_status.finished,
                               lt.torrent_status.seeding)
        s.progress = st.progress * 100.0
        s.complete = st.is_seeding
        s.uploaded = st.total_payload_upload
        peers = self.handle.get_peer_info()
        for p in peers:
            if p.flags & (lt.peer_info.connecting | lt.peer_info.handshake):
                continue  # not yet a BitTorrent peer
            if p.flags & lt.peer_info.rc4_encrypted:
                enc = "rc4"
            elif p.flags & lt.peer_info.plaintext_encrypted:
                enc = "plaintext"
            else:
                enc = "none"
            direction = "out" if p.flags & lt.peer_info.local_connection else "in"
            client = p.client.decode(errors="replace") if isinstance(p.client, bytes) else p.client
            client = (client or "?").replace(" ", "_")
            s.peers.append(("%s:%d" % p.ip, "client=%s id=%s enc=%s dir=%s" % (
                client, peer_id_text(bytes(p.pid.to_bytes())), enc, direction)))
        # Keep dialling each --connect target that has no connection yet: the other side
        # may start listening after us.
        now = time.monotonic()
        if s.ready and self.targets and now - self.last_dial > 2.0:
            self.last_dial = now
            connected = {"%s:%d" % p.ip for p in peers}
            for host, port in self.targets:
                if "%s:%d" % (host, port) not in connected:
                    self.handle.connect_peer((host, port))
        return s

    def alive(self):
        return True

    def stop(self):
        self.ses.pause()
        del self.handle
        del self.ses


# ---------------------------------------------------------------- aria2

ARIA2_GID = "7a0e0000000000a1"
ARIA2_SECRET = "partner"  # RPC is bound to loopback; the secret only keeps aria2 from warning


class Aria2Partner:
    def __init__(self, args, meta, metafile, work):
        self.args = args
        self.meta = meta
        self.port = args.port or free_port(args.bind)
        rpc_port = free_port()
        self.rpc = "http://127.0.0.1:%d/jsonrpc" % rpc_port
        seed = args.mode == "seed"
        argv = [
            "aria2c", "--no-conf=true", "--enable-color=false",
            "--enable-rpc=true", "--rpc-listen-all=false", "--rpc-secret=%s" % ARIA2_SECRET,
            "--rpc-listen-port=%d" % rpc_port, "--gid=%s" % ARIA2_GID,
            "--stop-with-process=%d" % os.getpid(),
            "--dir=%s" % args.save, "--listen-port=%d" % self.port,
            "--interface=%s" % args.bind, "--disable-ipv6=true",
            "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--bt-exclude-tracker=*",
            "--bt-save-metadata=false", "--bt-remove-unselected-file=false",
            "--max-overall-upload-limit=0", "--max-overall-download-limit=0",
            "--max-upload-limit=0", "--max-download-limit=%d" % (args.download_limit or 0),
            "--file-allocation=none", "--auto-file-renaming=false", "--allow-overwrite=true",
            "--check-integrity=true", "--bt-hash-check-seed=true",
            "--seed-ratio=0.0" if seed else "--seed-time=0",
            "--summary-interval=0", "--console-log-level=notice",
            "--log=%s" % os.path.join(work, "aria2-detail.log"), "--log-level=info",
            "--dht-file-path=%s" % os.path.join(work, "dht.dat"),
        ]
        if args.tracker:
            argv.append("--bt-tracker=%s" % args.tracker)
        if args.encryption == "required":
            argv += ["--bt-require-crypto=true", "--bt-min-crypto-level=arc4"]
        argv.append(metafile)
        self.child = Child(argv, os.path.join(work, "client.log"))

    def call(self, method, *params):
        body = json.dumps({"jsonrpc": "2.0", "id": "p", "method": method,
                           "params": ["token:" + ARIA2_SECRET] + list(params)}).encode()
        req = urllib.request.Request(self.rpc, body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            reply = json.load(r)
        if "error" in reply:
            raise Failure("aria2 %s: %s" % (method, reply["error"]))
        return reply["result"]

    def poll(self):
        s = Status()
        try:
            st = self.call("aria2.tellStatus", ARIA2_GID,
                           ["status", "totalLength", "completedLength", "uploadLength",
                            "errorMessage", "verifiedLength", "verifyIntegrityPending"])
        except (OSError, ValueError):
            return s  # RPC not up yet
        if st["status"] == "error":
            raise Failure("aria2: %s" % st.get("errorMessage", "error"))
        total = int(st["totalLength"]) or self.meta.total
        checking = "verifiedLength" in st or "verifyIntegrityPending" in st
        s.ready = st["status"] in ("active", "complete") and not checking
        s.progress = 100.0 * int(st["completedLength"]) / total if total else 0.0
        s.complete = int(st["completedLength"]) == self.meta.total and not checking
        s.uploaded = int(st["uploadLength"])
        if st["status"] == "active":
            try:
                for p in self.call("aria2.getPeers", ARIA2_GID):
                    pid = urllib.parse.unquote_to_bytes(p.get("peerId", ""))
                    s.peers.append(("%s:%s" % (p["ip"], p["port"]),
                                    "id=%s seeder=%s" % (peer_id_text(pid), p.get("seeder"))))
            except (OSError, ValueError, Failure):
                pass
        return s

    def alive(self):
        return self.child.alive()

    def stop(self):
        self.child.stop()


# ---------------------------------------------------------------- transmission

class TransmissionPartner:
    def __init__(self, args, meta, metafile, work):
        self.args = args
        self.port = args.port or free_port(args.bind)
        self.line = ""
        self.since = time.monotonic()
        self.lock = threading.Lock()
        config = os.path.join(work, "transmission")
        os.makedirs(config)
        settings = {
            "dht-enabled": False, "lpd-enabled": False, "pex-enabled": False,
            "port-forwarding-enabled": False, "utp-enabled": False,
            "blocklist-enabled": False, "peer-port": self.port,
            "peer-port-random-on-start": False,
            "bind-address-ipv4": args.bind, "bind-address-ipv6": "::1",
            "encryption": {"disabled": 0, "allowed": 1, "required": 2}[args.encryption],
            "speed-limit-up-enabled": False,
            "speed-limit-down-enabled": bool(args.download_limit),
            "speed-limit-down": max(1, (args.download_limit or 0) // 1024),
            "alt-speed-enabled": False, "ratio-limit-enabled": False,
            "idle-seeding-limit-enabled": False, "rename-partial-files": False,
            "incomplete-dir-enabled": False, "download-dir": args.save,
            "start-added-torrents": True, "message-level": 2, "rpc-enabled": False,
            "peer-limit-global": 200, "peer-limit-per-torrent": 60,
        }
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump(settings, f)
        enc = {"disabled": "-et", "allowed": "-ep", "required": "-er"}[args.encryption]
        # stdbuf: the status line is redrawn with CR and would otherwise sit in a pipe buffer.
        argv = ["stdbuf", "-o0", "transmission-cli", "-g", config, "-w", args.save,
                "-p", str(self.port), "-M", "-D", "-U", "-B", enc]
        # No -v for a seed: a torrent added to a fresh profile is checked anyway, and a second
        # check queued by -v now and then made transmission-cli end before it served.
        argv.append(metafile)
        self.child = Child(argv, os.path.join(work, "client.log"), self._line, cwd=work)

    def _line(self, text):
        if text.startswith(("Progress:", "Seeding", "Verifying", "Waiting", "Error")):
            with self.lock:
                if text.split()[0] != self.line.split(" ", 1)[0]:
                    self.since = time.monotonic()
                self.line = text

    def poll(self):
        with self.lock:
            line, since = self.line, self.since
        s = Status()
        if line.startswith("Seeding"):
            s.ready = s.complete = True
            s.progress = 100.0
        elif line.startswith("Progress:"):
            s.progress = float(line.split()[1].rstrip("%,"))
            # A seed's check is restarted once (added, then -v), and in between the
            # torrent briefly shows as downloading with partial progress: only a lasting
            # "Progress" line means the data is incomplete.
            s.ready = self.args.mode == "leech" or time.monotonic() - since > 3.0
        elif line.startswith("Error"):
            raise Failure("transmission: %s" % line)
        return s

    def alive(self):
        return self.child.alive()

    def stop(self):
        self.child.stop()


CLIENTS = {"libtorrent": LibtorrentPartner, "aria2": Aria2Partner,
           "transmission": TransmissionPartner}


# ---------------------------------------------------------------- main

def endpoint(text):
    host, sep, port = text.rpartition(":")
    try:
        port = int(port)
    except ValueError:
        port = 0
    if not sep or not host or not 0 < port < 65536:
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return (host.strip("[]"), port)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--client", required=True, choices=sorted(CLIENTS))
    ap.add_argument("--torrent", required=True, help="metafile")
    ap.add_argument("--save", required=True,
                    help="data folder (the parent of the torrent's name); a seed's data is there")
    ap.add_argument("--mode", required=True, choices=["seed", "leech"])
    ap.add_argument("--port", type=int, default=0, help="listen port; 0 picks a free one")
    ap.add_argument("--bind", default="127.0.0.1",
                    help="local IPv4 address to listen and dial from (default 127.0.0.1)")
    ap.add_argument("--encryption", default="allowed", choices=["allowed", "required", "disabled"])
    ap.add_argument("--enc-level", choices=["rc4", "plaintext", "both"],
                    help="libtorrent only: allowed_enc_level (default rc4 when required, else both)")
    ap.add_argument("--connect", type=endpoint, action="append", default=[],
                    help="HOST:PORT the partner dials itself (libtorrent only; repeatable)")
    ap.add_argument("--tracker", help="announce URL that replaces the metafile's trackers")
    ap.add_argument("--time-limit", type=float, default=60.0, help="seconds (default 60); exit 3 after")
    ap.add_argument("--exit-after-upload", type=int, metavar="BYTES",
                    help="seed: exit 0 once this many payload bytes went out (libtorrent, aria2)")
    ap.add_argument("--upload-limit", type=int, metavar="BYTES",
                    help="libtorrent: upload at most BYTES per second (local peers included)")
    ap.add_argument("--download-limit", type=int, metavar="BYTES",
                    help="download at most BYTES per second (local peers included)")
    ap.add_argument("--log", help="copy the client's own output to this file at exit")
    args = ap.parse_args(argv)
    if args.connect and args.client != "libtorrent":
        ap.error("--connect works with libtorrent only; give aria2 and transmission a --tracker "
                 "whose static peers list the hosts to dial")
    if args.exit_after_upload is not None and (args.mode != "seed" or args.client == "transmission"):
        ap.error("--exit-after-upload needs --mode seed with libtorrent or aria2")
    if args.enc_level and args.client != "libtorrent":
        ap.error("--enc-level is for libtorrent only")
    if args.encryption == "disabled" and args.client == "aria2":
        ap.error("aria2 cannot turn encryption off; use allowed")
    if not 0 <= args.port < 65536:
        ap.error("--port out of range")
    hosts = [args.bind] + [h for h, _ in args.connect]
    if args.tracker:
        url = urllib.parse.urlsplit(args.tracker)
        if url.scheme != "http" or not url.hostname:
            ap.error("--tracker must be an http URL")
        hosts.append(url.hostname)
    for host in hosts:
        if not is_local_address(host):
            ap.error("%s is not an IPv4 address of this machine" % host)
    return args


def run(args, meta, work, stop_requested):
    program = {"libtorrent": None, "aria2": "aria2c", "transmission": "transmission-cli"}[args.client]
    if program and not shutil.which(program):
        raise Failure("%s is not installed" % program)
    args.save = os.path.abspath(args.save)
    os.makedirs(args.save, exist_ok=True)
    metafile = os.path.join(work, "local.torrent")
    meta.write_local_copy(metafile, args.tracker)

    partner = CLIENTS[args.client](args, meta, metafile, work)
    try:
        return watch(args, meta, partner, stop_requested)
    finally:
        partner.stop()
        if args.log and hasattr(partner, "child"):
            shutil.copyfile(partner.child.log_path, args.log)


def watch(args, meta, partner, stop_requested):
    deadline = time.monotonic() + args.time_limit
    port_said = ready_said = False
    seen = set()
    last_progress, last_progress_at = None, 0.0
    while True:
        if stop_requested.is_set():
            if args.mode == "leech":
                say("ERROR stopped before the download was complete")
                return EXIT_FAIL
            return EXIT_OK
        if time.monotonic() > deadline:
            say("ERROR time limit of %gs reached" % args.time_limit)
            return EXIT_TIMEOUT
        if not partner.alive():
            raise Failure("%s exited with code %s" % (args.client, partner.child.proc.returncode))
        if not port_said and (args.client == "libtorrent" or listening(partner.port)):
            say("PORT %d" % partner.port)
            port_said = True
        s = partner.poll()
        if s.ready and port_said and not ready_said:
            if args.mode == "seed" and not s.complete:
                raise Failure("seed data under %s does not verify (%.1f%%)" % (args.save, s.progress))
            say("READY")
            ready_said = True
        for ep, info in s.peers:
            if ep not in seen:
                seen.add(ep)
                say("PEER %s %s" % (ep, info))
        now = time.monotonic()
        rounded = round(s.progress, 1)
        if ready_said and rounded != last_progress and (now - last_progress_at >= 1.0 or rounded == 100.0):
            say("PROGRESS %.1f" % rounded)
            last_progress, last_progress_at = rounded, now
        if args.mode == "leech" and s.complete and ready_said:
            bad = meta.verify(args.save)
            if bad:
                raise Failure("%d pieces fail the hash check after download" % bad)
            say("DONE")
            return EXIT_OK
        if args.exit_after_upload is not None and s.uploaded >= args.exit_after_upload:
            say("UPLOADED %d" % s.uploaded)
            return EXIT_OK
        # Short: a few MiB cross loopback in well under a second, and a peer is only seen
        # while it is connected.
        stop_requested.wait(0.1)


def main(argv):
    args = parse_args(argv)
    stop_requested = threading.Event()

    def on_signal(signum, frame):
        stop_requested.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        meta = Metafile(args.torrent)
    except (OSError, Failure) as e:
        say("ERROR %s" % e)
        return EXIT_USAGE
    work = tempfile.mkdtemp(prefix="peer-partner-")
    partner_tail = []
    try:
        return run(args, meta, work, stop_requested)
    except Failure as e:
        say("ERROR %s" % e)
        log = os.path.join(work, "client.log")
        if os.path.exists(log):
            with open(log, "rb") as f:
                text = f.read().replace(b"\r", b"\n").decode(errors="replace")
            partner_tail = [l for l in text.splitlines() if l.strip()][-15:]
        for line in partner_tail:
            print("  | " + line, file=sys.stderr)
        return EXIT_FAIL
    except Exception as e:  # a bug here must still end with a line the test can read
        say("ERROR internal: %r" % e)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
