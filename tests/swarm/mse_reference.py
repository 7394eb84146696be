#!/usr/bin/python3
"""Reference peer for the encrypted (obfuscated) peer handshake, written independently of
the engine so the C++ tests have something to talk to in either role.

Key exchange: Diffie-Hellman over the 768-bit MODP group with generator 2, then RC4 with the
first 1024 key stream bytes dropped. After it, a BitTorrent handshake and one message each way.

    mse_reference.py --role responder --listen 0 --info-hash HEX      prints "PORT <n>" first
    mse_reference.py --role initiator --connect 127.0.0.1:N --info-hash HEX
    mse_reference.py --self-test

Result line: "OK selected=<1|2> peer_id=<hex> first_message=<id|keepalive> length=<n>" (exit 0),
"FAIL <reason>" (exit 1), or with --expect-fail "CLOSED <stage>" (exit 0).
Stdlib only: the point is that nothing here is shared with the code under test.
"""

import argparse
import hashlib
import os
import random
import socket
import struct
import sys
import threading
import time

P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563", 16)
G = 2
KEY_BYTES = 96
VC = bytes(8)
MAX_PAD = 512
PROTOCOL = b"BitTorrent protocol"
CRYPTO_PLAIN = 1
CRYPTO_RC4 = 2
# A bitfield for a very large torrent stays far below this; anything bigger is a broken peer.
MAX_MESSAGE = 1 << 24


class Fail(Exception):
    pass


class Closed(Exception):
    """The other side closed or reset the connection; the argument is where we were."""


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def to_bytes96(n):
    return n.to_bytes(KEY_BYTES, "big")


class RC4:
    def __init__(self, key, drop=1024):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        if drop:
            self.crypt(bytes(drop))

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for k, b in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = b ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


class Link:
    """One connection: a raw receive buffer decrypted only as it is consumed, so switching
    from RC4 to clear text mid-stream never touches bytes that belong to the next phase."""

    def __init__(self, sock, delivery, timeout):
        self.sock = sock
        self.delivery = delivery
        self.sock.settimeout(timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.raw = bytearray()
        self.pre = bytearray()  # already decrypted payload (the initial payload on the responder)
        self.enc = None
        self.dec = None
        self.stage = "start"

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise Fail("timeout at " + self.stage)
        except ConnectionError:
            raise Closed(self.stage)
        if not data:
            raise Closed(self.stage)
        self.raw += data

    def read(self, n):
        out = bytes(self.pre[:n])
        del self.pre[:n]
        n -= len(out)
        if n:
            while len(self.raw) < n:
                self._fill()
            data = bytes(self.raw[:n])
            del self.raw[:n]
            out += self.dec.crypt(data) if self.dec else data
        return out

    def scan(self, pattern, what):
        """Drop raw bytes up to and including `pattern`, which must start within MAX_PAD bytes."""
        window = MAX_PAD + len(pattern)
        while True:
            at = self.raw.find(pattern, 0, window)
            if at >= 0:
                del self.raw[:at + len(pattern)]
                return at
            if len(self.raw) >= window:
                raise Fail(what + " not found within %d bytes" % window)
            self._fill()

    def encrypt(self, data):
        return self.enc.crypt(data) if self.enc else data

    def send(self, *groups):
        """Each group is (fields, handshake). Fields are already encrypted, in stream order.
        'bytes' splits only handshake groups so a run stays within a few seconds."""
        pieces, gap = [], 0.0
        if self.delivery == "whole":
            pieces = [b"".join(f for fields, _ in groups for f in fields)]
        elif self.delivery == "fields":
            pieces, gap = [f for fields, _ in groups for f in fields], 0.02
        else:
            gap = 0.001
            for fields, handshake in groups:
                data = b"".join(fields)
                pieces += [data[k:k + 1] for k in range(len(data))] if handshake else [data]
        first = True
        for piece in pieces:
            if not piece:
                continue
            if not first and gap:
                time.sleep(gap)
            first = False
            try:
                self.sock.sendall(piece)
            except socket.timeout:
                raise Fail("timeout sending at " + self.stage)
            except ConnectionError:
                raise Closed(self.stage)


def bt_handshake_fields(info_hash, peer_id, fast):
    reserved = bytearray(8)
    if fast:
        reserved[7] |= 0x04
    return [bytes([len(PROTOCOL)]) + PROTOCOL, bytes(reserved), info_hash, peer_id]


def check_bt_handshake(data, info_hash):
    if data[0] != len(PROTOCOL) or data[1:20] != PROTOCOL:
        raise Fail("not a BitTorrent handshake: " + data[:20].hex())
    if data[28:48] != info_hash:
        raise Fail("handshake for another torrent: " + data[28:48].hex())
    return data[48:68]


def message_fields(message):
    return [message[:4], message[4:]] if len(message) > 4 else [message]


def keys(opts):
    x = getattr(opts, "private_key", None)
    if x is None:
        x = random.SystemRandom().getrandbits(160)
    return x, to_bytes96(pow(G, x, P))


def finish(link, opts, own_handshake_sent, selected):
    """Common tail: BitTorrent handshakes, then one message each way."""
    if not own_handshake_sent:
        link.stage = "send-handshake"
        link.send(([link.encrypt(f) for f in
                    bt_handshake_fields(opts.info_hash, opts.peer_id, opts.fast)], False))
    link.stage = "handshake"
    other_id = check_bt_handshake(link.read(68), opts.info_hash)
    if opts.expect_fail:
        raise Fail("handshake completed (selected=%d)" % selected)
    link.stage = "send-message"
    link.send((message_fields(link.encrypt(opts.send_message)), False))
    link.stage = "message"
    (length,) = struct.unpack(">I", link.read(4))
    if length > MAX_MESSAGE:
        raise Fail("message length %d" % length)
    body = link.read(length)
    first = "keepalive" if length == 0 else str(body[0])
    return "OK selected=%d peer_id=%s first_message=%s length=%d" % (
        selected, other_id.hex(), first, length)


def initiator(link, opts):
    x, ya = keys(opts)
    link.stage = "send-ya"
    link.send(([ya, os.urandom(opts.pad)], True))

    link.stage = "yb"
    s = to_bytes96(pow(int.from_bytes(link.read(KEY_BYTES), "big"), x, P))
    skey = opts.info_hash
    link.enc = RC4(sha1(b"keyA", s, skey))
    link.dec = RC4(sha1(b"keyB", s, skey))
    vc_pattern = link.dec.crypt(VC)  # advances the stream past VC, which the scan consumes

    ia = bytes(b"".join(bt_handshake_fields(skey, opts.peer_id, opts.fast))) if opts.ia_len else b""
    pad_c = os.urandom(opts.pad_cd)
    fields = [sha1(b"req1", s), xor(sha1(b"req2", skey), sha1(b"req3", s))]
    fields += [link.enc.crypt(f) for f in (
        VC, struct.pack(">I", opts.provide), struct.pack(">H", len(pad_c)), pad_c,
        struct.pack(">H", len(ia)), ia)]
    link.stage = "send-req"
    link.send((fields, True))

    link.stage = "vc"
    link.scan(vc_pattern, "VC")
    link.stage = "select"
    (selected,) = struct.unpack(">I", link.read(4))
    if selected not in (CRYPTO_PLAIN, CRYPTO_RC4) or not selected & opts.provide:
        raise Fail("bad crypto_select %d for provide %d" % (selected, opts.provide))
    link.stage = "padd"
    (pad_len,) = struct.unpack(">H", link.read(2))
    if pad_len > MAX_PAD:
        raise Fail("PadD length %d" % pad_len)
    link.read(pad_len)
    if selected == CRYPTO_PLAIN:
        link.enc = link.dec = None
    return finish(link, opts, bool(ia), selected)


def responder(link, opts):
    link.stage = "ya"
    ya = link.read(KEY_BYTES)
    x, yb = keys(opts)
    link.stage = "send-yb"
    link.send(([yb, os.urandom(opts.pad)], True))
    s = to_bytes96(pow(int.from_bytes(ya, "big"), x, P))
    skey = opts.info_hash

    link.stage = "req1"
    link.scan(sha1(b"req1", s), "req1")
    link.stage = "req2"
    if link.read(20) != xor(sha1(b"req2", skey), sha1(b"req3", s)):
        raise Fail("req2 does not match our info hash")
    link.dec = RC4(sha1(b"keyA", s, skey))
    link.enc = RC4(sha1(b"keyB", s, skey))
    link.stage = "vc"
    if link.read(8) != VC:
        raise Fail("VC is not zero")
    link.stage = "provide"
    (provide,) = struct.unpack(">I", link.read(4))
    link.stage = "padc"
    (pad_len,) = struct.unpack(">H", link.read(2))
    if pad_len > MAX_PAD:
        raise Fail("PadC length %d" % pad_len)
    link.read(pad_len)
    link.stage = "ia"
    (ia_len,) = struct.unpack(">H", link.read(2))
    link.pre += link.read(ia_len)

    if provide & CRYPTO_RC4 and not (opts.prefer_plain and provide & CRYPTO_PLAIN):
        selected = CRYPTO_RC4
    elif provide & CRYPTO_PLAIN:
        selected = CRYPTO_PLAIN
    else:
        raise Fail("no common crypto in provide %d" % provide)
    pad_d = os.urandom(opts.pad_cd)
    tail = [link.enc.crypt(f) for f in (
        VC, struct.pack(">I", selected), struct.pack(">H", len(pad_d)), pad_d)]
    if selected == CRYPTO_PLAIN:
        link.enc = link.dec = None
    link.stage = "send-select"
    # Our BitTorrent handshake goes with the select so 'whole' really is one write.
    link.send((tail, True),
              ([link.encrypt(f) for f in bt_handshake_fields(skey, opts.peer_id, opts.fast)], False))
    return finish(link, opts, True, selected)


def run(opts, listener=None):
    """Returns (exit code, result line). `listener` is an already bound listening socket."""
    sock = None
    stage = "connect" if opts.role == "initiator" else "accept"
    try:
        try:
            if opts.role == "initiator":
                host, _, port = opts.connect.rpartition(":")
                sock = socket.create_connection((host, int(port)), timeout=opts.timeout)
            else:
                listener.settimeout(opts.timeout)
                sock, _ = listener.accept()
        except socket.timeout:
            raise Fail("timeout at " + stage)
        except OSError as e:
            raise Fail("%s: %s" % (stage, e))
        link = Link(sock, opts.delivery, opts.timeout)
        line = (initiator if opts.role == "initiator" else responder)(link, opts)
        return 0, line
    except Closed as e:
        if opts.expect_fail:
            return 0, "CLOSED %s" % e.args[0]
        return 1, "FAIL closed by peer at %s" % e.args[0]
    except Fail as e:
        return 1, "FAIL %s" % e.args[0]
    except OSError as e:
        return 1, "FAIL %s" % e
    finally:
        if sock is not None:
            sock.close()


def listen(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    return listener


# ---------------------------------------------------------------- self-test

def probably_prime(n, rounds=8):
    d, r = n - 1, 0
    while d % 2 == 0:
        d, r = d // 2, r + 1
    rng = random.Random(1)
    for _ in range(rounds):
        a = pow(rng.randrange(2, n - 2), d, n)
        if a in (1, n - 1):
            continue
        for _ in range(r - 1):
            a = a * a % n
            if a == n - 1:
                break
        else:
            return False
    return True


def known_answers():
    """Both roles share this RC4 and this prime, so a mistake in either would still agree
    with itself; check them against published values."""
    errors = []
    for key, plain, cipher in ((b"Key", b"Plaintext", "bbf316e8d940af0ad3"),
                               (b"Wiki", b"pedia", "1021bf0420"),
                               (b"Secret", b"Attack at dawn", "45a01f645fc35b383552544b9bf5")):
        got = RC4(key, drop=0).crypt(plain).hex()
        if got != cipher:
            errors.append("RC4(%s) = %s, want %s" % (key, got, cipher))
    if P.bit_length() != 768 or not probably_prime(P) or not probably_prime((P - 1) // 2):
        errors.append("P is not the 768-bit safe prime")
    return errors


def short_key():
    """A private key whose public key has a leading zero byte, to exercise the left padding."""
    rng = random.Random(7)
    while True:
        x = rng.getrandbits(160)
        if pow(G, x, P) < 1 << 760:
            return x


def make_opts(role, **kw):
    o = argparse.Namespace(role=role, connect=None, listen=None, info_hash=bytes(range(20)),
                           pad=0, pad_cd=0, ia_len=0, provide=3, prefer_plain=False,
                           delivery="whole", timeout=5.0, fast=False, expect_fail=False,
                           send_message=bytes(4), peer_id=None, private_key=None)
    for k, v in kw.items():
        setattr(o, k, v)
    if o.peer_id is None:
        o.peer_id = b"-RF0001-" + os.urandom(6).hex().encode()[:12]
    return o


def run_pair(resp, init):
    listener = listen(0)
    init.connect = "127.0.0.1:%d" % listener.getsockname()[1]
    result = {}
    t = threading.Thread(target=lambda: result.update(r=run(resp, listener)))
    t.start()
    i = run(init)
    t.join()
    listener.close()
    return i, result["r"]


def expected_line(selected, other):
    m = other.send_message
    first = "keepalive" if len(m) == 4 and m == bytes(4) else str(m[4])
    return "OK selected=%d peer_id=%s first_message=%s length=%d" % (
        selected, other.peer_id.hex(), first, len(m) - 4)


def brief(kw):
    return " ".join("%s=%s" % (k, v.hex()[:16] if isinstance(v, bytes) else v)
                    for k, v in kw.items())


def self_test():
    started = time.monotonic()
    failures = known_answers()
    for f in failures:
        print("FAIL known answer: " + f)

    pads, pad_cds, ias, provides = (0, 1, 511, 512), (0, 37, 512), (0, 68), (1, 2, 3)
    messages = (bytes(4), bytes.fromhex("0000000102"), bytes.fromhex("0000000101"),
                struct.pack(">IB", 301, 5) + os.urandom(300))  # last one spans reads
    rows = []  # (label, responder kw, initiator kw)
    n = 0
    for pad in pads:
        for pad_cd in pad_cds:
            for ia in ias:
                for provide in provides:
                    for prefer_plain in (False, True):
                        if prefer_plain and provide != 3:
                            continue
                        # Every sixth row goes field by field; the sides swap who does it.
                        slow = n % 6 == 0
                        d_init = "fields" if slow and n % 12 == 0 else "whole"
                        d_resp = "fields" if slow and n % 12 != 0 else "whole"
                        rows.append((
                            dict(pad=pads[3 - pads.index(pad)], pad_cd=pad_cds[n % 3],
                                 prefer_plain=prefer_plain, delivery=d_resp,
                                 send_message=messages[n % 4], fast=n % 2 == 0),
                            dict(pad=pad, pad_cd=pad_cd, ia_len=ia, provide=provide,
                                 delivery=d_init, send_message=messages[(n + 1) % 4])))
                        n += 1
    # Byte-by-byte on both sides, with the longest and the shortest paddings.
    rows.append((dict(pad=512, pad_cd=512, delivery="bytes"),
                 dict(pad=512, pad_cd=512, ia_len=68, provide=3, delivery="bytes")))
    rows.append((dict(pad=0, pad_cd=0, delivery="bytes", prefer_plain=True),
                 dict(pad=0, pad_cd=0, ia_len=0, provide=3, delivery="bytes")))
    rows.append((dict(pad=1, pad_cd=37, delivery="fields"),
                 dict(pad=511, pad_cd=0, ia_len=68, provide=1, delivery="bytes")))
    # Public keys that need left padding, in both directions.
    rows.append((dict(private_key=short_key()), dict(provide=2)))
    rows.append((dict(), dict(private_key=short_key(), provide=1)))

    passed = 0
    for resp_kw, init_kw in rows:
        resp, init = make_opts("responder", **resp_kw), make_opts("initiator", **init_kw)
        selected = 2 if init.provide & 2 and not (resp.prefer_plain and init.provide & 1) else 1
        got = run_pair(resp, init)
        want = ((0, expected_line(selected, resp)), (0, expected_line(selected, init)))
        if got == want:
            passed += 1
        else:
            failures.append("responder %s initiator %s: got %r want %r" % (
                brief(resp_kw), brief(init_kw), got, want))

    # Refusals: the responder gives up and closes, the initiator sees where.
    wrong_hash = bytes(19) + b"\x01"
    bad = [
        ("other torrent", dict(), dict(info_hash=wrong_hash), "FAIL req2", "CLOSED vc"),
        ("nothing common", dict(), dict(provide=4), "FAIL no common crypto", "CLOSED vc"),
        ("PadA too long", dict(), dict(pad=MAX_PAD + 1), "FAIL req1 not found", "CLOSED vc"),
        ("PadC too long", dict(), dict(pad_cd=MAX_PAD + 1), "FAIL PadC length", "CLOSED vc"),
    ]
    for label, resp_kw, init_kw, want_resp, want_init in bad:
        resp = make_opts("responder", **resp_kw)
        init = make_opts("initiator", expect_fail=True, **init_kw)
        (ic, il), (rc, rl) = run_pair(resp, init)
        if ic == 0 and il == want_init and rc == 1 and rl.startswith(want_resp):
            passed += 1
        else:
            failures.append("%s: initiator %r responder %r" % (label, (ic, il), (rc, rl)))
    # --expect-fail must not pass when everything works.
    (ic, il), (rc, _) = run_pair(make_opts("responder"), make_opts("initiator", expect_fail=True))
    if ic == 1 and il.startswith("FAIL handshake completed") and rc == 1:
        passed += 1
    else:
        failures.append("expect-fail on a good peer: %r" % ((ic, il),))

    # A peer that accepts and says nothing must not hold us past the timeout.
    mute = listen(0)
    t0 = time.monotonic()
    code, line = run(make_opts("initiator", timeout=0.5,
                               connect="127.0.0.1:%d" % mute.getsockname()[1]))
    took = time.monotonic() - t0
    mute.close()
    if code == 1 and line == "FAIL timeout at yb" and took < 2:
        passed += 1
    else:
        failures.append("mute peer: %r after %.1f s" % ((code, line), took))

    for f in failures:
        print("FAIL " + f)
    total = passed + len(failures)
    print("self-test: %d/%d passed in %.1f s" % (passed, total, time.monotonic() - started))
    return 0 if not failures else 1


# ---------------------------------------------------------------- command line

def hex_bytes(n):
    def parse(text):
        data = bytes.fromhex(text)
        if n and len(data) != n:
            raise argparse.ArgumentTypeError("want %d hex digits" % (2 * n))
        return data
    return parse


def ranged(lo, hi):
    def parse(text):
        v = int(text, 0)
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError("want %d..%d" % (lo, hi))
        return v
    return parse


def main():
    ap = argparse.ArgumentParser(description="Reference peer for the encrypted handshake.")
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--role", choices=("initiator", "responder"))
    ap.add_argument("--connect", metavar="HOST:PORT")
    ap.add_argument("--listen", type=ranged(0, 65535), metavar="PORT",
                    help="127.0.0.1 only; 0 picks a port, printed as 'PORT <n>'")
    ap.add_argument("--info-hash", type=hex_bytes(20), metavar="HEX")
    ap.add_argument("--peer-id", type=hex_bytes(20), metavar="HEX", help="default: random")
    # Lengths above 512 break the protocol on purpose, for refusal tests.
    ap.add_argument("--pad", type=ranged(0, 4096), default=0, help="PadA/PadB length")
    ap.add_argument("--pad-cd", type=ranged(0, 65535), default=0, help="PadC/PadD length")
    ap.add_argument("--ia-len", type=int, choices=(0, 68), default=0)
    ap.add_argument("--provide", type=ranged(0, 0xFFFFFFFF), default=3)
    ap.add_argument("--prefer-plain", action="store_true")
    ap.add_argument("--delivery", choices=("whole", "bytes", "fields"), default="whole")
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("--fast", action="store_true")
    ap.add_argument("--send-message", type=hex_bytes(0), default=bytes(4), metavar="HEX")
    ap.add_argument("--expect-fail", action="store_true")
    opts = ap.parse_args()

    if opts.self_test:
        return self_test()
    if opts.role is None or opts.info_hash is None:
        ap.error("--role and --info-hash are required")
    if (opts.role == "initiator") != (opts.connect is not None) or \
            (opts.role == "responder") != (opts.listen is not None):
        ap.error("initiator needs --connect, responder needs --listen")
    if opts.peer_id is None:
        opts.peer_id = b"-RF0001-" + os.urandom(6).hex().encode()
    opts.private_key = None

    listener = None
    if opts.role == "responder":
        try:
            listener = listen(opts.listen)
        except OSError as e:
            print("FAIL listen: %s" % e, flush=True)
            return 1
        print("PORT %d" % listener.getsockname()[1], flush=True)
    code, line = run(opts, listener)
    print(line, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
