#!/usr/bin/env python3
"""Small network helpers for scripts/lab and scripts/bench (standard library only).

  serve HOST PORT           TCP: first byte 'E' echoes, 'G' + 8-byte length sends that many bytes,
                            'U' + 8-byte length takes that many bytes and answers 'K'
  bulk HOST PORT BYTES      fetches BYTES through a 'G' connection, prints "bytes seconds"
  upload HOST PORT BYTES    sends BYTES through a 'U' connection, prints "bytes seconds" once acknowledged
  ttfb HOST PORT COUNT      COUNT new connections one after another, each until its first echoed
                            byte, prints "p50_ms p99_ms failed"
  hold HOST PORT COUNT      opens COUNT echo connections at once, prints "open" when every one has
                            echoed, keeps them until stdin ends
  rtt HOST PORT COUNT SIZE  COUNT request/response pairs of SIZE bytes, prints "p50_ms p99_ms"
  udp-echo HOST PORT        echoes every datagram to its sender
  udp-burst HOST PORT COUNT numbered datagrams with a bounded window; exit 0 only when all came back
  udp-mirror HOST PORT      answers each datagram with the sender's address as the server saw it
  udp-probe LPORT A:P B:P   from one local port asks two mirrors how they see it, prints both
  proxy-show HOST PORT      TCP: reads a PROXY v2 header, answers "ADDR:PORT" of its source (else "bad")
"""
import os
import socket
import socketserver
import struct
import sys
import time


def serve(host, port):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            kind = s.recv(1)
            if kind == b"E":
                while True:
                    data = s.recv(65536)
                    if not data:
                        return
                    s.sendall(data)
            elif kind == b"U":
                head = b""
                while len(head) < 8:
                    more = s.recv(8 - len(head))
                    if not more:
                        return
                    head += more
                left = struct.unpack("!Q", head)[0]
                buf = bytearray(1 << 20)
                while left > 0:
                    n = s.recv_into(buf, min(left, len(buf)))
                    if n == 0:
                        return
                    left -= n
                s.sendall(b"K")
            elif kind == b"G":
                head = b""
                while len(head) < 8:
                    more = s.recv(8 - len(head))
                    if not more:
                        return
                    head += more
                left = struct.unpack("!Q", head)[0]
                block = os.urandom(1 << 20)
                view = memoryview(block)
                while left > 0:
                    n = min(left, len(block))
                    s.sendall(view[:n])
                    left -= n
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True
        request_queue_size = 1024  # a thousand connections may arrive at once

    Server((host, port), Handler).serve_forever()


def bulk(host, port, total):
    s = socket.create_connection((host, port), timeout=120)
    start = time.monotonic()
    s.sendall(b"G" + struct.pack("!Q", total))
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    got = 0
    while got < total:
        n = s.recv_into(view)
        if n == 0:
            break
        got += n
    seconds = time.monotonic() - start
    s.close()
    print(got, f"{seconds:.4f}")
    return 0 if got == total else 1


def upload(host, port, total):
    s = socket.create_connection((host, port), timeout=120)
    start = time.monotonic()
    s.sendall(b"U" + struct.pack("!Q", total))
    view = memoryview(os.urandom(1 << 20))
    left = total
    while left > 0:
        n = min(left, len(view))
        s.sendall(view[:n])
        left -= n
    ok = s.recv(1) == b"K"
    seconds = time.monotonic() - start
    s.close()
    print(total if ok else 0, f"{seconds:.4f}")
    return 0 if ok else 1


def ttfb(host, port, count):
    times = []
    failed = 0
    for _ in range(count):
        start = time.perf_counter()
        try:
            s = socket.create_connection((host, port), timeout=10)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"Ex")
            if s.recv(1) != b"x":
                raise OSError("no echo")
            times.append((time.perf_counter() - start) * 1000.0)
            s.close()
        except OSError:
            failed += 1
    times.sort()
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
    print(f"{p(0.50):.3f} {p(0.99):.3f} {failed}")
    return 0 if failed == 0 else 1


def hold(host, port, count):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection((host, port), timeout=30)
            s.sendall(b"Ex")
            socks.append(s)
        for s in socks:
            if s.recv(1) != b"x":
                raise OSError("no echo")
    except OSError as e:
        print(f"failed after {len(socks)}: {e}", flush=True)
        return 1
    print("open", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()
    return 0


def rtt(host, port, count, size):
    s = socket.create_connection((host, port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"E")
    payload = os.urandom(size)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        s.sendall(payload)
        got = 0
        while got < size:
            data = s.recv(size - got)
            if not data:
                print("connection closed", file=sys.stderr)
                return 1
            got += len(data)
        times.append((time.perf_counter() - start) * 1000.0)
    s.close()
    times.sort()
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print(f"{p(0.50):.3f} {p(0.99):.3f}")
    return 0


def udp_echo(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((host, port))
    while True:
        data, peer = s.recvfrom(65536)
        s.sendto(data, peer)


def udp_burst(host, port, count, window=32, size=512, stall=5.0):
    # A bounded window keeps the test about loss on the path, not about overrunning socket buffers.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.connect((host, port))
    s.settimeout(0.2)
    pad = b"." * size
    back = set()
    dup = bad = 0
    sent = 0
    last_progress = time.monotonic()
    start = last_progress
    while len(back) < count:
        while sent < count and sent - len(back) < window:
            s.send((b"%08d:" % sent + pad)[:size])
            sent += 1
        try:
            data = s.recv(65536)
        except socket.timeout:
            if time.monotonic() - last_progress > stall:
                break
            # Let lost datagrams free their window slot so the rest still goes out.
            if sent < count and time.monotonic() - last_progress > 1.0:
                window += 1
            continue
        try:
            seq = int(data[:8])
        except ValueError:
            bad += 1
            continue
        if len(data) != size or seq >= count:
            bad += 1
        elif seq in back:
            dup += 1
        else:
            back.add(seq)
            last_progress = time.monotonic()
    seconds = time.monotonic() - start
    lost = count - len(back)
    print(f"sent={sent} back={len(back)} lost={lost} duplicate={dup} damaged={bad} seconds={seconds:.2f}")
    return 0 if lost == 0 and bad == 0 and sent == count else 1


def udp_mirror(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    while True:
        _, peer = s.recvfrom(2048)
        s.sendto(f"{peer[0]}:{peer[1]}".encode(), peer)


def udp_probe(lport, *targets):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", lport))
    s.settimeout(1.0)
    seen = []
    for t in targets:
        h, p = t.rsplit(":", 1)
        answer = "-"
        for _ in range(3):
            s.sendto(b"?", (h, int(p)))
            try:
                answer = s.recv(2048).decode()
                break
            except socket.timeout:
                pass
        seen.append(answer)
    print(" ".join(seen))
    return 0 if "-" not in seen else 1


PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def proxy_show(host, port):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            s.settimeout(10)
            head = b""
            try:
                while len(head) < 16:
                    more = s.recv(16 - len(head))
                    if not more:
                        break
                    head += more
                answer = "bad"
                if len(head) == 16 and head[:12] == PROXY_V2_SIGNATURE and head[12] == 0x21:
                    rest = b""
                    need = struct.unpack("!H", head[14:16])[0]
                    while len(rest) < need:
                        more = s.recv(need - len(rest))
                        if not more:
                            break
                        rest += more
                    if head[13] == 0x11 and len(rest) >= 12:
                        answer = f"{socket.inet_ntoa(rest[0:4])}:{struct.unpack('!H', rest[8:10])[0]}"
                    elif head[13] == 0x21 and len(rest) >= 36:
                        addr = socket.inet_ntop(socket.AF_INET6, rest[0:16])
                        answer = f"{addr}:{struct.unpack('!H', rest[32:34])[0]}"
                s.sendall(answer.encode() + b"\n")
            except OSError:
                pass

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    Server((host, port), Handler).serve_forever()


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, a = argv[1], argv[2:]
    if cmd == "serve":
        return serve(a[0], int(a[1]))
    if cmd == "bulk":
        return bulk(a[0], int(a[1]), int(a[2]))
    if cmd == "upload":
        return upload(a[0], int(a[1]), int(a[2]))
    if cmd == "ttfb":
        return ttfb(a[0], int(a[1]), int(a[2]))
    if cmd == "hold":
        return hold(a[0], int(a[1]), int(a[2]))
    if cmd == "rtt":
        return rtt(a[0], int(a[1]), int(a[2]), int(a[3]))
    if cmd == "udp-echo":
        return udp_echo(a[0], int(a[1]))
    if cmd == "udp-burst":
        return udp_burst(a[0], int(a[1]), int(a[2]))
    if cmd == "udp-mirror":
        return udp_mirror(a[0], int(a[1]))
    if cmd == "proxy-show":
        return proxy_show(a[0], int(a[1]))
    if cmd == "udp-probe":
        return udp_probe(int(a[0]), *a[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
