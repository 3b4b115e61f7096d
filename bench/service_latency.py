#!/usr/bin/python3
"""Driver of bench/service_latency.sh (see there)."""
import functools
import http.server
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvwire  # noqa: E402

SERVICE = sys.argv[1]
RUNS = 300


def direct(site_port, request):
    s = socket.create_connection(('127.0.0.2', site_port))
    s.sendall(request)
    out = b''
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


def timed(fn):
    samples = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t) * 1000)
    samples.sort()
    return statistics.median(samples), samples[int(RUNS * 0.9)]


def main():
    work = tempfile.mkdtemp(prefix='qv-latency-')
    root = os.path.join(work, 'site')
    os.mkdir(root)
    with open(os.path.join(root, 'small.html'), 'w') as f:
        f.write('<html><head><title>small</title></head><body>' + '<p>A small page of text.</p>\n' * 75 +
                '</body></html>\n')
    site_port = qvwire.free_port()
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    httpd = http.server.ThreadingHTTPServer(
        ('127.0.0.2', site_port), functools.partial(http.server.SimpleHTTPRequestHandler, directory=root))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    accounts = os.path.join(work, 'accounts.sqlite')
    subprocess.run([SERVICE, '--accounts', accounts, 'accounts', 'add', '1001', 'pw', '1000000'], check=True,
                   stdout=subprocess.DEVNULL)
    sport = qvwire.free_port()
    service = subprocess.Popen([SERVICE, '--listen', '127.0.0.1:%d' % sport, '--accounts', accounts,
                                '--until-stdin-closes'], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    qvwire.wait_port(sport)
    request = b'GET /small.html HTTP/1.1\r\nHost: 127.0.0.2\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n' \
              b'Connection: keep-alive\r\n\r\n'
    try:
        d = timed(lambda: direct(site_port, request.replace(b'keep-alive', b'close')))
        s = timed(lambda: qvwire.fetch(sport, 1001, 'pw', '127.0.0.2', site_port, request))
    finally:
        service.stdin.close()
        service.wait()
        httpd.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print('small page (%d fetches each)   median ms   p90 ms' % RUNS)
    print('direct                        %9.2f %8.2f' % d)
    print('through quorvel-service       %9.2f %8.2f' % s)
    print('added by the service          %9.2f %8.2f' % (s[0] - d[0], s[1] - d[1]))


if __name__ == '__main__':
    main()
