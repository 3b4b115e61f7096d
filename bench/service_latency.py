#!/usr/bin/python3
"""Driver of bench/service_latency.sh (see there)."""
import functools
import hashlib
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvwire  # noqa: E402

BIN = sys.argv[1]
SERVICE = os.path.join(BIN, 'quorvel-service')
CLIENT_SERVICE_PORT = 48443
RUNS = 300



def timed(fn, expect):
    samples = []
    for _ in range(RUNS):
        t = time.perf_counter()
        got = fn()
        samples.append((time.perf_counter() - t) * 1000)
        if expect not in got:
            raise SystemExit('unexpected answer: %r' % got[:200])
    samples.sort()
    return statistics.median(samples), samples[int(RUNS * 0.9)]


def start_service(accounts, port):
    # The site lives on loopback at a port of its own, which the service fetches from only when told to.
    p = subprocess.Popen([SERVICE, '--listen', '127.0.0.1:%d' % port, '--accounts', accounts, '--until-stdin-closes',
                          '--allow-site-net', '127.0.0.0/8', '--allow-site-port', '1024-65535'],
                         stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    qvwire.wait_port(port)
    return p


def stop(p):
    p.stdin.close()
    p.wait()


def wait_log(path, text, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path) and text in open(path, 'rb').read().decode('latin-1'):
            return
        time.sleep(0.05)
    raise SystemExit('the client never logged ' + text)


def main():
    work = tempfile.mkdtemp(prefix='qv-latency-')
    root = os.path.join(work, 'site')
    os.mkdir(root)
    page = '<html><head><title>small</title></head><body>' + '<p>A small page of text.</p>\n' * 75 + '</body></html>\n'
    with open(os.path.join(root, 'small.html'), 'w') as f:
        f.write(page)
    site_port = qvwire.free_port()
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    httpd = http.server.ThreadingHTTPServer(
        ('127.0.0.2', site_port), functools.partial(http.server.SimpleHTTPRequestHandler, directory=root))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    accounts = os.path.join(work, 'accounts.sqlite')
    subprocess.run([SERVICE, '--accounts', accounts, 'accounts', 'add', '1001', 'pw', '1000000'], check=True,
                   stdout=subprocess.DEVNULL)
    request = b'GET /small.html HTTP/1.1\r\nHost: 127.0.0.2\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n' \
              b'Connection: keep-alive\r\n\r\n'
    marker = b'A small page of text.'
    rows = []
    client = None
    try:
        sport = qvwire.free_port()
        service = start_service(accounts, sport)
        rows.append(('protocol: site directly', timed(
            lambda: qvwire.exchange('127.0.0.2', site_port, request.replace(b'keep-alive', b'close')), marker)))
        rows.append(('protocol: through quorvel-service', timed(
            lambda: qvwire.fetch(sport, 1001, 'pw', '127.0.0.2', site_port, request)[0], marker)))
        stop(service)

        # The real client, through the service and then direct.
        cdir = os.path.join(work, 'client')
        os.mkdir(cdir)
        for name in ('QuorvelClient-loopback', 'qvlogger'):
            shutil.copy(os.path.join(BIN, name), cdir)
        shutil.copytree(os.path.join(BIN, 'share'), os.path.join(cdir, 'share'))
        port, sport2 = qvwire.free_port(), qvwire.free_port()
        with open(os.path.join(cdir, 'QuorvelClient.ini'), 'w') as f:
            f.write('Login:1001\r\nPassword:%s\r\nPort:%d\r\nSettingsPort:%d\r\n' %
                    (hashlib.md5(b'pw').hexdigest(), port, sport2))
        service = start_service(accounts, CLIENT_SERVICE_PORT)
        client = subprocess.Popen([os.path.join(cdir, 'QuorvelClient-loopback')], cwd=cdir,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(cdir, 'qvlogger.log')
        wait_log(log, 'we is on line')
        qvwire.wait_port(port)
        proxied = b'GET http://127.0.0.2:%d/small.html HTTP/1.1\r\nHost: 127.0.0.2:%d\r\nUser-Agent: Mozilla/5.0\r\n' \
                  b'Accept: */*\r\nProxy-Connection: keep-alive\r\n\r\n' % (site_port, site_port)
        rows.append(('client: through the service', timed(lambda: qvwire.exchange('127.0.0.1', port, proxied), marker)))
        stop(service)
        wait_log(log, 'connect lost')
        rows.append(('client: direct (service offline)', timed(lambda: qvwire.exchange('127.0.0.1', port, proxied),
                                                               marker)))
    finally:
        if client:
            client.terminate()
            client.wait()
        httpd.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print('small page, %d fetches each          median ms   p90 ms' % RUNS)
    for name, (med, p90) in rows:
        print('%-38s %8.2f %8.2f' % (name, med, p90))
    print('%-38s %8.2f %8.2f' % ('added by the service (protocol)', rows[1][1][0] - rows[0][1][0],
                                 rows[1][1][1] - rows[0][1][1]))
    print('%-38s %8.2f %8.2f' % ('added by the service (client)', rows[2][1][0] - rows[3][1][0],
                                 rows[2][1][1] - rows[3][1][1]))


if __name__ == '__main__':
    main()
