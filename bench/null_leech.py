#!/usr/bin/python3
"""The least a leecher can do: fetch every block of a torrent from one seed and throw it away.

No hashing, no writing, no decryption after the handshake: what it reaches is the seed's own
ceiling on this machine, to compare a real leecher's rate with. It keeps DEPTH requests of
16 KiB outstanding (like a fast client) and counts piece-message bytes to know when it is done.

usage: null_leech.py TORRENT HOST:PORT [--crypto plain|rc4] [--depth N]
Prints one line: MiB/s from 1% to the end, seconds to 1%, wall seconds, its own CPU seconds.
"""
import argparse, hashlib, os, resource, socket, struct, time

BLOCK = 16384
# The key exchange's 768-bit prime and generator (the usual one of encrypted BitTorrent links).
PRIME = int("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B2251"
            "4A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C"
            "42E9A63A36210000000000090563", 16)
VC = bytes(8)


def bdecode(data, pos=0, spans=None):
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c in (b"l", b"d"):
        pos, items = pos + 1, []
        while data[pos:pos + 1] != b"e":
            start = pos
            item, pos = bdecode(data, pos)
            if c == b"d" and spans is not None and len(items) % 2 == 1 and items[-1] == b"info":
                spans["info"] = data[start:pos]
            items.append(item)
        return (items if c == b"l" else dict(zip(items[::2], items[1::2]))), pos + 1
    colon = data.index(b":", pos)
    n = int(data[pos:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


class Link:
    """A socket, optionally wrapped in the RC4 streams of the key exchange."""

    def __init__(self, sock):
        self.sock, self.enc, self.dec, self.pending = sock, None, None, b""

    def send(self, data):
        self.sock.sendall(self.enc.update(data) if self.enc else data)

    def recv_exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the seed closed the connection")
            self.pending += self.dec.update(chunk) if self.dec else chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def encrypt_handshake(self, info_hash):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
        x = int.from_bytes(os.urandom(20), "big")
        ya = pow(2, x, PRIME).to_bytes(96, "big")
        self.sock.sendall(ya + os.urandom(16))
        yb = self.recv_raw(96)
        s = pow(int.from_bytes(yb, "big"), x, PRIME).to_bytes(96, "big")

        def rc4(key):
            c = Cipher(algorithms.ARC4(hashlib.sha1(key + s + info_hash).digest()), None).encryptor()
            c.update(bytes(1024))
            return c
        self.enc, dec = rc4(b"keyA"), rc4(b"keyB")
        req2 = hashlib.sha1(b"req2" + info_hash).digest()
        req3 = hashlib.sha1(b"req3" + s).digest()
        head = hashlib.sha1(b"req1" + s).digest() + bytes(a ^ b for a, b in zip(req2, req3))
        # crypto_provide: RC4 only; no padding; no initial payload.
        self.sock.sendall(head + self.enc.update(VC + struct.pack(">IHH", 2, 0, 0)))
        # Find the seed's encrypted VC past its padding, then read its choice and padding.
        want = dec.update(VC)
        buf = b""
        while want not in buf:
            if len(buf) > 96 + 512 + 8:
                raise ConnectionError("no VC from the seed")
            buf += self.recv_raw(1)
        self.dec = rc4(b"keyB")
        self.dec.update(VC)
        select, pad = struct.unpack(">IH", self.dec.update(self.recv_raw(6)))
        if select != 2:
            raise ConnectionError("the seed chose crypto %d" % select)
        self.dec.update(self.recv_raw(pad))

    def recv_raw(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("the seed closed the connection")
            out += chunk
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("torrent")
    ap.add_argument("peer")
    ap.add_argument("--crypto", choices=["plain", "rc4"], default="plain")
    ap.add_argument("--depth", type=int, default=256)
    ap.add_argument("--hash", action="store_true", help="also SHA-1 what arrives (a leecher's check)")
    ap.add_argument("--write", metavar="FILE", help="also write what arrives to FILE (a leecher's store)")
    a = ap.parse_args()
    spans = {}
    meta, _ = bdecode(open(a.torrent, "rb").read(), 0, spans)
    info = meta[b"info"]
    info_hash = hashlib.sha1(spans["info"]).digest()
    piece_len = info[b"piece length"]
    total = info.get(b"length") or sum(f[b"length"] for f in info[b"files"])
    blocks = []
    for off in range(0, total, piece_len):
        plen = min(piece_len, total - off)
        blocks += [(off // piece_len, b, min(BLOCK, plen - b)) for b in range(0, plen, BLOCK)]
    expected = sum(n + 13 for _, _, n in blocks)

    host, port = a.peer.rsplit(":", 1)
    t0 = time.monotonic()
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    link = Link(sock)
    if a.crypto == "rc4":
        link.encrypt_handshake(info_hash)
    link.send(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-NL0001-" + os.urandom(12))
    if link.recv_exact(68)[28:48] != info_hash:
        raise SystemExit("null_leech: the seed answered for another torrent")
    link.send(struct.pack(">IB", 1, 2))  # interested
    while True:  # everything up to the unchoke
        n, = struct.unpack(">I", link.recv_exact(4))
        body = link.recv_exact(n)
        if n and body[0] == 1:
            break
    # From here on only counted: decryption would be the leecher's work, not the seed's.
    left_over = len(link.pending)
    got, sent, view = left_over, 0, memoryview(bytearray(1 << 20))

    def request(k):
        nonlocal sent
        batch = b"".join(struct.pack(">IBIII", 13, 6, *blocks[i]) for i in range(sent, min(k, len(blocks))))
        sent = min(k, len(blocks))
        if batch:
            link.send(batch)

    request(a.depth)
    t1 = None
    digest = hashlib.sha1() if a.hash else None
    out = os.open(a.write, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if a.write else None
    while got < expected:
        n = sock.recv_into(view)
        if not n:
            raise SystemExit("null_leech: the seed closed at %d of %d bytes" % (got, expected))
        if digest:
            digest.update(view[:n])
        if out is not None:
            os.pwrite(out, view[:n], got)
        got += n
        if t1 is None and got >= expected // 100:
            t1 = time.monotonic()
        done = got // (BLOCK + 13)
        if sent - done < a.depth * 3 // 4:
            request(done + a.depth)
    t2 = time.monotonic()
    ru = resource.getrusage(resource.RUSAGE_SELF)
    rate = (expected - expected // 100) / (t2 - t1) / 2**20
    print("null %s: %.1f MiB/s 1%%-end, 1%% at %.2f s, wall %.2f s, cpu %.2f s"
          % (a.crypto, rate, t1 - t0, t2 - t0, ru.ru_utime + ru.ru_stime))


if __name__ == "__main__":
    main()
