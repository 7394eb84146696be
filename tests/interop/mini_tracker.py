#!/usr/bin/python3
"""Minimal HTTP tracker on loopback for interop tests.

Answers /announce with a bencoded dict: interval 5 and the compact peer list for the
info_hash (every peer that announced, by source address and its `port` parameter, plus
the static --peer entries), with --param's client options in an "X-TrackerParam" header.
Prints `PORT <n>` once listening; exits on SIGTERM/SIGINT.
"""
import argparse
import http.server
import signal
import socket
import sys
import threading
import time
import urllib.parse

INTERVAL = 5
# A peer that stopped announcing is forgotten after this long (clients re-announce every
# INTERVAL seconds, so only dead partners drop out).
PEER_TTL = 60


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(type(value))


def compact(host, port):
    return socket.inet_aton(host) + port.to_bytes(2, "big")


def parse_query(raw):
    """Query parameters as bytes: info_hash and peer_id are binary, so no text decoding."""
    params = {}
    for part in raw.split("&"):
        if not part:
            continue
        key, _, value = part.partition("=")
        params[urllib.parse.unquote(key)] = urllib.parse.unquote_to_bytes(value.replace("+", " "))
    return params


class Swarms:
    def __init__(self, static_peers):
        self.static = static_peers
        self.lock = threading.Lock()
        self.peers = {}  # info_hash -> {(ip, port): last announce time}

    def announce(self, info_hash, ip, port, event):
        now = time.monotonic()
        with self.lock:
            swarm = self.peers.setdefault(info_hash, {})
            for key in [k for k, t in swarm.items() if now - t > PEER_TTL]:
                del swarm[key]
            if event == b"stopped":
                swarm.pop((ip, port), None)
            else:
                swarm[(ip, port)] = now
            # The asking peer is not told about itself; static peers are always listed.
            listed = [k for k in swarm if k != (ip, port)]
        for peer in self.static:
            if peer not in listed:
                listed.append(peer)
        return listed


def make_handler(swarms, verbose, param):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path != "/announce":
                self.reply(404, b"not found", "text/plain")
                return
            params = parse_query(query)
            info_hash = params.get("info_hash", b"")
            try:
                port = int(params.get("port", b""))
            except ValueError:
                port = -1
            if len(info_hash) != 20 or not 0 < port < 65536:
                self.reply(200, bencode({"failure reason": "bad info_hash or port"}))
                return
            ip = self.client_address[0]
            event = params.get("event", b"")
            listed = swarms.announce(info_hash, ip, port, event)
            if verbose:
                print("ANNOUNCE %s %s:%d %s -> %s" % (
                    info_hash.hex(), ip, port, event.decode(errors="replace") or "-",
                    " ".join("%s:%d" % p for p in listed)), file=sys.stderr, flush=True)
            body = {
                "interval": INTERVAL,
                "min interval": INTERVAL,
                "complete": 0,
                "incomplete": len(listed),
                "peers": b"".join(compact(h, p) for h, p in listed),
            }
            self.reply(200, bencode(body), param=param)

        def reply(self, code, body, ctype="text/plain", param=None):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            if param:
                self.send_header("X-TrackerParam", param)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            pass

    return Handler


def parse_peer(text):
    host, sep, port = text.rpartition(":")
    try:
        socket.inet_aton(host)
        port = int(port)
    except (OSError, ValueError):
        port = 0
    if not sep or not 0 < port < 65536:
        raise argparse.ArgumentTypeError("expected IPv4:PORT, got %r" % text)
    return (host, port)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, default=0, help="listen port (0: a free one)")
    ap.add_argument("--host", default="127.0.0.1", help="listen address (default 127.0.0.1)")
    ap.add_argument("--peer", type=parse_peer, action="append", default=[],
                    help="static peer HOST:PORT listed in every answer (repeatable)")
    ap.add_argument("--verbose", action="store_true", help="log each announce to stderr")
    ap.add_argument("--param", help="client options sent in an X-TrackerParam header (e.g. UseFast)")
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer((args.host, args.port),
                                             make_handler(Swarms(args.peer), args.verbose, args.param))
    server.daemon_threads = True

    def stop(signum, frame):
        # shutdown() waits for serve_forever to return, so it must run on another thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
