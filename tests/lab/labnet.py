#!/usr/bin/env python3
"""Small network helpers for scripts/lab and scripts/bench (standard library only).

  serve HOST PORT           TCP: first byte 'E' echoes, 'G' + 8-byte length sends that many bytes
  bulk HOST PORT BYTES      fetches BYTES through a 'G' connection, prints "bytes seconds"
  rtt HOST PORT COUNT SIZE  COUNT request/response pairs of SIZE bytes, prints "p50_ms p99_ms"
  udp-echo HOST PORT        echoes every datagram to its sender
  udp-burst HOST PORT COUNT numbered datagrams with a bounded window; exit 0 only when all came back
  udp-mirror HOST PORT      answers each datagram with the sender's address as the server saw it
  udp-probe LPORT A:P B:P   from one local port asks two mirrors how they see it, prints both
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


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, a = argv[1], argv[2:]
    if cmd == "serve":
        return serve(a[0], int(a[1]))
    if cmd == "bulk":
        return bulk(a[0], int(a[1]), int(a[2]))
    if cmd == "rtt":
        return rtt(a[0], int(a[1]), int(a[2]), int(a[3]))
    if cmd == "udp-echo":
        return udp_echo(a[0], int(a[1]))
    if cmd == "udp-burst":
        return udp_burst(a[0], int(a[1]), int(a[2]))
    if cmd == "udp-mirror":
        return udp_mirror(a[0], int(a[1]))
    if cmd == "udp-probe":
        return udp_probe(int(a[0]), *a[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
