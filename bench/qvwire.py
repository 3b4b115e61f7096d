#!/usr/bin/python3
"""The client's side of the service protocol, for the benchmarks: sends one request the way the
client does (28-byte header, bzip2 body), answers time-shift packets, and returns the delivered
content with the bytes that crossed the link in each direction."""
import bz2
import hashlib
import hmac
import socket
import struct
import time

BZ2, NOCOMPRESS, JPG, TIMESHIFT, NOMONEY, BROTLI, SITE_SIZE = 2, 3, 4, 5, 7, 8, 9
# Bits of the request header's reserved field: what the client announces it takes.
UNPACKS_BROTLI, TAKES_SITE_SIZE = 0x0002, 0x0008


# On a TLS link the header announces the full-length code that follows it.
FULL_CODE = 0x0004


def full_code(digest, login, t):
    """The 32-byte code a header or time-shift reply carries on a TLS link (foundation/hmac.h)."""
    return hmac.new(digest.encode(), b'QVTL' + struct.pack('<II', login & 0xFFFFFFFF, t & 0xFFFFFFFF),
                    hashlib.sha256).digest()


def auth_code(digest, t):
    if t >= 2 ** 31:
        t -= 2 ** 32
    d = hashlib.md5((digest + str(t)).encode()).hexdigest()
    return sum(ord(d[i]) * 256 + ord(d[i + 1]) for i in range(0, 32, 2)) % 65536


def _read(f, n):
    b = f.read(n)
    return b if len(b) == n else None


# The client's estimate of the service clock: its tick seconds plus the shift the last time-shift
# packet gave, kept across requests as the client keeps it.
_shift = 0


def fetch(service_port, login, password, site_ip, site_port, request, level=2, announce=0):
    """One request through the service, announcing the bits `announce`. Returns (content, bytes_up,
    bytes_down, packets)."""
    digest = hashlib.md5(password.encode()).hexdigest()
    body = bz2.compress(request, 9)
    global _shift
    t = (int(time.monotonic()) + _shift) & 0xFFFFFFFF
    head = struct.pack('<i4sHHHHIII', login, socket.inet_aton(site_ip), site_port, auth_code(digest, t), level, announce, t,
                       len(body), len(request))
    s = socket.create_connection(('127.0.0.1', service_port))
    s.sendall(head + body)
    up, down, content, packets = len(head) + len(body), 0, [], []
    f = s.makefile('rb')
    while True:
        h = _read(f, 16)
        if h is None:
            break
        down += 16
        size, real, typ, _, money = struct.unpack('<IIHHi', h)
        packets.append((typ, size, real))
        if typ == TIMESHIFT:
            _shift = size - int(time.monotonic())
            reply = struct.pack('<i4sHHHHIII', login, b'\0' * 4, 0, auth_code(digest, size), 0, 0, size, 0, 0)
            s.sendall(reply)
            up += len(reply)
            continue
        if typ == NOMONEY:
            break
        b = _read(f, size)
        if b is None:
            break
        down += size
        if typ == BZ2:
            content.append(bz2.decompress(b)[:real])
        elif typ == BROTLI:
            import brotli
            content.append(brotli.decompress(b)[:real])
        elif typ in (NOCOMPRESS, JPG):
            content.append(b)
    s.close()
    return b''.join(content), up, down, packets


def exchange(ip, port, request):
    """Sends `request` to ip:port and returns everything that comes back until the peer closes."""
    s = socket.create_connection((ip, port))
    s.sendall(request)
    out = []
    while True:
        b = s.recv(65536)
        if not b:
            break
        out.append(b)
    s.close()
    return b''.join(out)


def http_get(proxy_port, url_host, path, extra=b''):
    """A proxy request for http://url_host/path to 127.0.0.1:proxy_port; (request, answer)."""
    req = b'GET http://' + url_host.encode() + path.encode() + b' HTTP/1.1\r\nHost: ' + url_host.encode() + \
        b'\r\n' + extra + b'Connection: close\r\n\r\n'
    return req, exchange('127.0.0.1', proxy_port, req)


def split_answer(raw):
    """Header text and body (de-chunked, un-gzipped) of an HTTP answer."""
    import gzip
    head, _, body = raw.partition(b'\r\n\r\n')
    h = head.lower()
    if b'transfer-encoding: chunked' in h:
        out, rest = [], body
        while rest:
            line, _, rest = rest.partition(b'\r\n')
            n = int(line.split(b';')[0] or b'0', 16)
            if n == 0:
                break
            out.append(rest[:n])
            rest = rest[n + 2:]
        body = b''.join(out)
    if b'content-encoding: gzip' in h:
        body = gzip.decompress(body)
    return head, body


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, host='127.0.0.1'):
    for _ in range(500):
        try:
            socket.create_connection((host, port)).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit('port %d never opened' % port)
