#!/usr/bin/env python3
"""A misbehaving BitTorrent seed for tests: plain handshake only (no Fast, no extensions),
serves a torrent's content from a folder, and can send corrupt blocks, go silent after a
number of answered requests, answer slowly, or lack some pieces (a partial seed).

  fake_seed.py --torrent FILE --data DIR [--port N] [--corrupt PIECES] [--lack PIECES]
               [--stall-after N] [--delay-ms MS] [--verbose]

DIR holds the torrent's name (single file: DIR/<name>; multi-file: DIR/<name>/...).
stdout, flushed: `PORT <n>`, `READY`, `STALLED` (the first request left unanswered),
`CLOSED <ip:port> <reason>` per connection that passed the handshake, and at exit
`SUMMARY connections=<n> answered=<n> corrupt=<n> unanswered=<n>`.
--verbose: a time-stamped line per message received and per close on stderr.
SIGTERM/SIGINT: exit 0.
"""
import argparse
import hashlib
import os
import signal
import socket
import struct
import sys
import threading
import time

KEEPALIVE_SECONDS = 10
MAX_MESSAGE = 1 << 20          # more than a piece message we would accept from anyone
MAX_REQUEST = 1 << 17          # larger block requests are refused by every common client
FLIP = bytes(255 - i for i in range(256))


def bdecode(data, pos=0, spans=None):
    """Returns (value, next position); records the raw span of the top-level "info" value."""
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c == b"l":
        pos, items = pos + 1, []
        while data[pos:pos + 1] != b"e":
            item, pos = bdecode(data, pos)
            items.append(item)
        return items, pos + 1
    if c == b"d":
        pos, d = pos + 1, {}
        while data[pos:pos + 1] != b"e":
            key, pos = bdecode(data, pos)
            start = pos
            d[key], pos = bdecode(data, pos)
            if spans is not None and key == b"info":
                spans["info"] = data[start:pos]
        return d, pos + 1
    if c.isdigit():
        colon = data.index(b":", pos)
        n = int(data[pos:colon])
        if n < 0 or colon + 1 + n > len(data):
            raise ValueError("string past the end")
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    raise ValueError("bad bencode at %d" % pos)


class Torrent:
    def __init__(self, path, folder):
        with open(path, "rb") as f:
            raw = f.read()
        spans = {}
        meta, _ = bdecode(raw, 0, spans)
        info = meta[b"info"]
        self.info_hash = hashlib.sha1(spans["info"]).digest()
        self.piece_length = info[b"piece length"]
        self.pieces = len(info[b"pieces"]) // 20
        name = info[b"name"].decode()
        if b"files" in info:
            self.files = [(os.path.join(folder, name, *(p.decode() for p in f[b"path"])), f[b"length"])
                          for f in info[b"files"]]
        else:
            self.files = [(os.path.join(folder, name), info[b"length"])]
        self.total = sum(n for _, n in self.files)

    def piece_size(self, index):
        return min(self.piece_length, self.total - index * self.piece_length)

    def read(self, offset, length):
        out, base = [], 0
        for path, size in self.files:
            if length > 0 and offset < base + size and offset + length > base:
                start = max(offset, base)
                end = min(offset + length, base + size)
                with open(path, "rb") as f:
                    f.seek(start - base)
                    out.append(f.read(end - start))
            base += size
        return b"".join(out)


def piece_set(text, count):
    if not text:
        return set()
    if text == "all":
        return set(range(count))
    chosen = set()
    for part in text.split(","):
        if part == "last":
            chosen.add(count - 1)
            continue
        lo, _, hi = part.partition("-")
        chosen.update(range(int(lo), int(hi or lo) + 1))
    return chosen


class Seed:
    def __init__(self, args, torrent):
        self.args, self.t = args, torrent
        self.corrupt = piece_set(args.corrupt, torrent.pieces)
        self.peer_id = b"-FK0001-" + os.urandom(12)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.counts = {"connections": 0, "answered": 0, "corrupt": 0, "unanswered": 0}
        self.stalled = False
        bits = bytearray((torrent.pieces + 7) // 8)
        self.lack = piece_set(args.lack, torrent.pieces)
        for i in range(torrent.pieces):
            if i not in self.lack:
                bits[i // 8] |= 0x80 >> (i % 8)
        self.bitfield = bytes(bits)

    def say(self, line):
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def log(self, line):
        if self.args.verbose:
            sys.stderr.write("%.3f %s\n" % (time.time(), line))
            sys.stderr.flush()

    # Decides under the lock whether this request still gets an answer.
    def admit(self):
        with self.lock:
            limit = self.args.stall_after
            if limit is not None and self.counts["answered"] >= limit:
                self.counts["unanswered"] += 1
                first, self.stalled = not self.stalled, True
            else:
                self.counts["answered"] += 1
                return True
        if first:
            self.say("STALLED")
        return False

    def serve(self, conn, who):
        reason = "closed by peer"
        handshaken = False
        try:
            conn.settimeout(1.0)
            buf = bytearray()
            last_sent = [time.monotonic()]

            def send(data):
                conn.sendall(data)
                last_sent[0] = time.monotonic()

            def need(n):
                while len(buf) < n:
                    if self.stop.is_set():
                        raise ConnectionError("stopping")
                    try:
                        chunk = conn.recv(65536)
                    except socket.timeout:
                        # Silent but alive, as a stalled real client would be.
                        if handshaken and time.monotonic() - last_sent[0] >= KEEPALIVE_SECONDS:
                            send(b"\0\0\0\0")
                        continue
                    if not chunk:
                        raise ConnectionError("closed by peer")
                    buf.extend(chunk)
                data = bytes(buf[:n])
                del buf[:n]
                return data

            hs = need(68)
            if hs[:20] != b"\x13BitTorrent protocol":
                reason = "not a plain handshake"
                return
            if hs[28:48] != self.t.info_hash:
                reason = "unknown info hash"
                return
            send(b"\x13BitTorrent protocol" + bytes(8) + self.t.info_hash + self.peer_id)
            send(struct.pack(">IB", 1 + len(self.bitfield), 5) + self.bitfield + struct.pack(">IB", 1, 1))
            handshaken = True
            with self.lock:
                self.counts["connections"] += 1
            while True:
                (length,) = struct.unpack(">I", need(4))
                if length == 0:
                    continue
                if length > MAX_MESSAGE:
                    reason = "message of %d bytes" % length
                    return
                msg = need(length)
                kind = msg[0]
                if kind == 6:
                    if length != 13:
                        reason = "request of length %d" % length
                        return
                    index, begin, size = struct.unpack(">III", msg[1:])
                    self.log("%s request %d:%d:%d" % (who, index, begin, size))
                    if index >= self.t.pieces or index in self.lack or size == 0 or size > MAX_REQUEST \
                            or begin + size > self.t.piece_size(index):
                        reason = "bad request %d:%d:%d" % (index, begin, size)
                        return
                    if not self.admit():
                        continue
                    if self.args.delay_ms:
                        time.sleep(self.args.delay_ms / 1000.0)
                    block = self.t.read(index * self.t.piece_length + begin, size)
                    if index in self.corrupt:
                        block = block.translate(FLIP)
                        with self.lock:
                            self.counts["corrupt"] += 1
                    send(struct.pack(">IBII", 9 + len(block), 7, index, begin) + block)
                else:
                    # choke, unchoke, interested, not interested, have, bitfield, cancel, port...:
                    # nothing a seed that answers at once needs to act on.
                    self.log("%s message %d (%d bytes)" % (who, kind, length))
        except (ConnectionError, OSError) as e:
            reason = str(e) or type(e).__name__
        finally:
            conn.close()
            if handshaken:
                self.log("%s closed: %s" % (who, reason))
                self.say("CLOSED %s %s" % (who, reason))
            else:
                self.log("%s dropped before the handshake: %s" % (who, reason))


def main():
    ap = argparse.ArgumentParser(description="misbehaving BitTorrent seed for tests")
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--data", required=True, help="folder that holds the torrent's name")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--corrupt", default="", help='pieces served wrong: "0,3,5-9", "last" or "all"')
    ap.add_argument("--lack", default="", help='pieces the seed does not have: "0,3,5-9" or "last"')
    ap.add_argument("--stall-after", type=int, help="answer this many requests in all, then none")
    ap.add_argument("--delay-ms", type=int, default=0, help="sleep before each block")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    try:
        torrent = Torrent(args.torrent, args.data)
        for path, size in torrent.files:
            if os.path.getsize(path) != size:
                raise ValueError("%s: size differs from the metafile" % path)
        seed = Seed(args, torrent)
    except (OSError, ValueError, KeyError, IndexError, UnicodeDecodeError) as e:
        sys.stderr.write("fake_seed: %s\n" % e)
        return 2

    signal.signal(signal.SIGTERM, lambda *_: seed.stop.set())
    signal.signal(signal.SIGINT, lambda *_: seed.stop.set())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    listener.settimeout(0.2)
    seed.say("PORT %d" % listener.getsockname()[1])
    seed.say("READY")
    while not seed.stop.is_set():
        try:
            conn, addr = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            if seed.stop.is_set():
                break
            raise
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=seed.serve, args=(conn, "%s:%d" % addr), daemon=True).start()
    listener.close()
    c = seed.counts
    seed.say("SUMMARY connections=%d answered=%d corrupt=%d unanswered=%d"
             % (c["connections"], c["answered"], c["corrupt"], c["unanswered"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
