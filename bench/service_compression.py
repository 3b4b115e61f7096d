#!/usr/bin/python3
"""Driver of bench/service_compression.sh (see there)."""
import glob
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import functools

import numpy as np
from skimage.metrics import structural_similarity
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvwire  # noqa: E402

SERVICE = sys.argv[1]
LOGIN, PASSWORD = 1001, 'bench-password'
QUALITY = {2: 30, 1: 55}


def corpus(root):
    doc = '/usr/share/doc/python3.11/html'
    text = sorted(glob.glob(doc + '/library/*.html'))[:150] + sorted(glob.glob(doc + '/_static/*.css')) + \
        sorted(glob.glob(doc + '/_static/*.js'))
    photos = sorted(p for p in glob.glob('/usr/share/backgrounds/mate/*/*.jpg') if os.path.getsize(p) < 4_000_000)
    files = []
    for i, p in enumerate(text + photos):
        name = '%03d-%s' % (i, os.path.basename(p))
        shutil.copy(p, os.path.join(root, name))
        files.append(('/' + name, p in photos))
    return files


def luma(jpeg_bytes):
    return np.asarray(Image.open(io.BytesIO(jpeg_bytes)).convert('L'), dtype=np.float64)


def ssim(a, b):
    x, y = luma(a), luma(b)
    if x.shape != y.shape:
        return float('nan')
    return structural_similarity(x, y, data_range=255)


def main():
    work = tempfile.mkdtemp(prefix='qv-bench-')
    site_root = os.path.join(work, 'site')
    os.mkdir(site_root)
    files = corpus(site_root)
    site_port = qvwire.free_port()
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=site_root)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    httpd = http.server.ThreadingHTTPServer(('127.0.0.2', site_port), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    site = '127.0.0.2:%d' % site_port

    accounts = os.path.join(work, 'accounts.sqlite')
    subprocess.run([SERVICE, '--accounts', accounts, 'accounts', 'add', str(LOGIN), PASSWORD, '1000000'],
                   check=True, stdout=subprocess.DEVNULL)
    sport = qvwire.free_port()
    service = subprocess.Popen([SERVICE, '--listen', '127.0.0.1:%d' % sport, '--accounts', accounts,
                                '--until-stdin-closes', '--allow-site-net', '127.0.0.0/8'],
                               stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    qvwire.wait_port(sport)

    results = {}
    try:
        for level in (2, 1):
            zport = qvwire.free_port()
            conf = os.path.join(work, 'ziproxy-%d.conf' % level)
            pid = os.path.join(work, 'ziproxy-%d.pid' % level)
            q = QUALITY[level]
            with open(conf, 'w') as f:
                f.write('Port = %d\nAddress = "127.0.0.1"\nImageQuality = {%d,%d,%d,%d}\n'
                        'MaxSize = 8388608\nErrorLog = "%s/ziproxy.err"\n' % (zport, q, q, q, q, work))
            subprocess.run(['ziproxy', '-d', '-c', conf, '-p', pid], check=True)
            qvwire.wait_port(zport)
            try:
                rows = []
                for path, photo in files:
                    original = open(os.path.join(site_root, path[1:]), 'rb').read()
                    # What the site sends for this request (status line, header, body).
                    site_raw = qvwire.exchange('127.0.0.2', site_port,
                                               b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' +
                                               site.encode() + b'\r\nConnection: close\r\n\r\n')
                    request = b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' + site.encode() + \
                        b'\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n' \
                        b'Connection: keep-alive\r\n\r\n'
                    ours, up, down, _ = qvwire.fetch(sport, LOGIN, PASSWORD, '127.0.0.2', site_port, request, level)
                    zreq, zraw = qvwire.http_get(zport, site, path,
                                                 b'User-Agent: Mozilla/5.0\r\nAccept: */*\r\n'
                                                 b'Accept-Encoding: gzip\r\n')
                    _, obody = qvwire.split_answer(ours)
                    _, zbody = qvwire.split_answer(zraw)
                    row = dict(path=path, photo=photo, site=len(site_raw), up=up, down=down,
                               zup=len(zreq), zdown=len(zraw))
                    if photo:
                        row['ssim'] = ssim(original, obody)
                        row['zssim'] = ssim(original, zbody)
                    elif obody != original:
                        raise SystemExit('content differs through the service: ' + path)
                    rows.append(row)
                results[level] = rows
            finally:
                subprocess.run(['kill', open(pid).read().strip()], check=False)
    finally:
        service.stdin.close()
        service.wait()
        httpd.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    for level, rows in results.items():
        print('\nLevel %d (service JPEG quality %d; ziproxy ImageQuality %d)' % (level, QUALITY[level], QUALITY[level]))
        print('%-8s %6s %12s %12s %12s %8s %8s %8s %8s' % ('kind', 'files', 'site bytes', 'service', 'ziproxy',
                                                           'svc %', 'zip %', 'SSIM svc', 'SSIM zip'))
        for kind, pick in (('text', lambda r: not r['photo']), ('photos', lambda r: r['photo']),
                           ('all', lambda r: True)):
            sel = [r for r in rows if pick(r)]
            site_b = sum(r['site'] for r in sel)
            ours = sum(r['down'] for r in sel)
            zip_ = sum(r['zdown'] for r in sel)
            ss = [r['ssim'] for r in sel if 'ssim' in r]
            zs = [r['zssim'] for r in sel if 'zssim' in r]
            print('%-8s %6d %12d %12d %12d %7.1f%% %7.1f%% %8s %8s' % (
                kind, len(sel), site_b, ours, zip_, 100.0 * ours / site_b, 100.0 * zip_ / site_b,
                '%.4f' % np.mean(ss) if ss else '-', '%.4f' % np.mean(zs) if zs else '-'))
        up = sum(r['up'] for r in rows)
        zup = sum(r['zup'] for r in rows)
        print('requests upstream: service %d bytes, ziproxy %d bytes' % (up, zup))


if __name__ == '__main__':
    main()
