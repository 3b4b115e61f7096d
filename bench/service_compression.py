#!/usr/bin/python3
"""Driver of bench/service_compression.sh (see there)."""
import glob
import gzip
import io
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageOps
from skimage.metrics import structural_similarity

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvwire  # noqa: E402

LOGIN, PASSWORD = 1001, 'bench-password'
LEVELS = {2: 'Низкое', 1: 'Среднее'}
# What Chromium sends for each kind of request.
UA = b'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36'
ACCEPT = {
    'html': b'text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,'
            b'application/signed-exchange;v=b3;q=0.7',
    'css': b'text/css,*/*;q=0.1',
    'js': b'*/*',
    'jpeg': b'image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8',
}
ACCEPT_NO_WEBP = b'image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5'
MAX_PHOTO = 4_000_000  # bytes: photos as pages carry them, not print masters


def collect(root):
    """Copies the corpus into root/<kind>/ and returns [(kind, url path)]."""
    doc = '/usr/share/doc/python3.11/html'
    html = sorted(glob.glob(doc + '/library/*.html'))[:120] + sorted(glob.glob(doc + '/reference/*.html'))
    css = sorted(set(glob.glob(doc + '/_static/*.css') + glob.glob('/usr/share/javascript/bootstrap4/css/*.css') +
                     glob.glob('/usr/share/javascript/jquery-ui/themes/base/*.css') +
                     glob.glob('/usr/share/javascript/sphinxdoc/1.0/*.css')))
    js = sorted(set(glob.glob('/usr/share/javascript/jquery/*.js') + glob.glob('/usr/share/javascript/jquery-ui/*.js') +
                    glob.glob('/usr/share/javascript/bootstrap4/js/*.js') + glob.glob('/usr/share/javascript/d3/*.js') +
                    glob.glob('/usr/share/javascript/underscore/*.js') +
                    glob.glob('/usr/share/javascript/sphinxdoc/1.0/*.js')))
    photos = glob.glob('/usr/share/backgrounds/**/*.jpg', recursive=True)
    # Plasma's wallpapers come in several sizes each: the largest that a page would carry.
    for d in sorted(glob.glob('/usr/share/wallpapers/*/contents')):
        imgs = [p for p in glob.glob(d + '/images/*.jpg') if os.path.getsize(p) <= MAX_PHOTO]
        if imgs:
            photos.append(max(imgs, key=os.path.getsize))
    photos = sorted(p for p in set(os.path.realpath(p) for p in photos) if 20_000 < os.path.getsize(p) <= MAX_PHOTO)
    files = []
    for kind, paths in (('html', html), ('css', css), ('js', js), ('jpeg', photos)):
        os.makedirs(os.path.join(root, kind), exist_ok=True)
        for i, p in enumerate(paths):
            if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) == 0:
                continue
            name = '%s/%03d-%s' % (kind, i, re.sub(r'[^A-Za-z0-9._-]', '_', os.path.basename(p)))
            shutil.copyfile(p, os.path.join(root, name))
            files.append((kind, '/' + name))
    return files


def start_nginx(work, root):
    port = qvwire.free_port()
    conf = os.path.join(work, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write('''daemon off; master_process off; worker_processes 1; pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path %(w)s/ngx-body; proxy_temp_path %(w)s/ngx-proxy; fastcgi_temp_path %(w)s/ngx-fcgi;
  uwsgi_temp_path %(w)s/ngx-uwsgi; scgi_temp_path %(w)s/ngx-scgi;
  gzip on; gzip_comp_level 6; gzip_vary on; gzip_proxied any; gzip_min_length 256;
  gzip_types text/css application/javascript text/javascript application/json image/svg+xml;
  server { listen 127.0.0.2:%(p)d; root %(r)s; }
}
''' % {'w': work, 'p': port, 'r': root})
    proc = subprocess.Popen(['nginx', '-c', conf, '-p', work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, port


def request(site, path, kind, webp=True):
    accept = ACCEPT[kind] if webp or kind != 'jpeg' else ACCEPT_NO_WEBP
    return (b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' + site.encode() + b'\r\nConnection: keep-alive\r\n'
            b'User-Agent: ' + UA + b'\r\nAccept: ' + accept + b'\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n'
            b'Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7\r\n\r\n')


def luma(data):
    img = ImageOps.exif_transpose(Image.open(io.BytesIO(data)))
    return np.asarray(img.convert('L'), dtype=np.float64)


def ssim_pair(args):
    original, other = args
    x, y = luma(original), luma(other)
    if x.shape != y.shape:
        return float('nan')
    return structural_similarity(x, y, data_range=255)


def avif_encode(path, q):
    """AVIF through avifenc with the service's settings: libaom, speed 8, one thread, 4:2:0, the
    quantizer q for both bounds, only the colour profile kept. Returns (bytes, CPU seconds)."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'p.avif')
        cmd = ['avifenc', '-c', 'aom', '-s', '8', '-j', '1', '-y', '420', '--min', str(q), '--max', str(q),
               '--ignore-exif', '--ignore-xmp']
        before = os.times()
        subprocess.run(cmd + [path, out], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = os.times()
        png = os.path.join(d, 'p.png')
        subprocess.run(['avifdec', out, png], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return open(out, 'rb').read(), open(png, 'rb').read(), (after.children_user - before.children_user +
                                                               after.children_system - before.children_system)


def encode(args):
    """One photo at one quality with the encoders the service uses: (original bytes, bytes, SSIM, CPU s)."""
    path, fmt, q = args
    original = open(path, 'rb').read()
    if fmt == 'avif':
        data, decoded, cpu = avif_encode(path, q)
        return len(original), min(len(data), len(original)), ssim_pair((original, decoded)), cpu
    img = Image.open(io.BytesIO(original)).convert('RGB')
    out = io.BytesIO()
    t = time.process_time()
    if fmt == 'jpeg':
        img.save(out, 'JPEG', quality=q, progressive=True, optimize=True, subsampling='4:2:0')
    else:
        img.save(out, 'WEBP', quality=q, method=4)
    cpu = time.process_time() - t
    data = out.getvalue()
    return len(original), min(len(data), len(original)), ssim_pair((original, data)), cpu


# What the sweep tries: AVIF quantizers (0-63, lower is better), WebP and JPEG qualities (0-100,
# higher is better).
SWEEP = (('avif', (26, 28, 30, 32, 34, 36, 38, 40, 41, 42, 43, 44)), ('webp', (15, 18, 20, 25, 30, 40, 50, 60)),
         ('jpeg', (20, 25, 30, 40, 45, 50, 60)))


def sweep(files, root):
    photos = [os.path.join(root, p[1:]) for k, p in files if k == 'jpeg']
    print('%d photos; each at each quality, as the service encodes them (JPEG progressive with optimised Huffman '
          'tables, 4:2:0; WebP method 4; AVIF libaom speed 8, 4:2:0, one thread)' % len(photos))
    print('%-9s %4s %8s %8s %8s %9s' % ('fmt', 'q', 'bytes', 'SSIM-Y', 'min SSIM', 'CPU ms'))
    only = [a.split('=', 1)[1] for a in sys.argv if a.startswith('--formats=')]
    with multiprocessing.Pool(6) as pool:
        for fmt, qs in SWEEP:
            if only and fmt not in only[0].split(','):
                continue
            for q in qs:
                r = pool.map(encode, [(p, fmt, q) for p in photos])
                share = sum(b for _, b, _, _ in r) / sum(o for o, _, _, _ in r)
                print('%-9s %4d %8.3f %8.4f %8.4f %9.0f' % (fmt, q, share, np.mean([s for _, _, s, _ in r]),
                                                           min(s for _, _, s, _ in r),
                                                           1000 * np.mean([c for _, _, _, c in r])), flush=True)


def body_of(raw):
    return qvwire.split_answer(raw)[1]


def main():
    service = sys.argv[1]
    work = tempfile.mkdtemp(prefix='qv-bench-')
    site_root = os.path.join(work, 'site')
    files = collect(site_root)
    if '--sweep' in sys.argv:
        try:
            sweep(files, site_root)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    nginx, site_port = start_nginx(work, site_root)
    site = '127.0.0.2:%d' % site_port
    procs = [nginx]
    zpid = os.path.join(work, 'ziproxy.pid')
    try:
        qvwire.wait_port(site_port, '127.0.0.2')
        accounts = os.path.join(work, 'accounts.sqlite')
        subprocess.run([service, '--accounts', accounts, 'accounts', 'add', str(LOGIN), PASSWORD, '10000000'],
                       check=True, stdout=subprocess.DEVNULL)
        sport = qvwire.free_port()
        svc = subprocess.Popen([service, '--listen', '127.0.0.1:%d' % sport, '--accounts', accounts,
                                '--until-stdin-closes', '--allow-site-net', '127.0.0.0/8'],
                               stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(svc)
        qvwire.wait_port(sport)
        zport = qvwire.free_port()
        zconf = os.path.join(work, 'ziproxy.conf')
        # Debian's configuration (ImageQuality {30,25,25,20}), with MaxSize raised from 1 MB so that
        # ziproxy processes the same photos the service does.
        with open(zconf, 'w') as f:
            f.write('Port = %d\nAddress = "127.0.0.1"\nUseContentLength = false\nImageQuality = {30,25,25,20}\n'
                    'MaxSize = 8388608\nErrorLog = "%s/ziproxy.err"\n' % (zport, work))
        subprocess.run(['ziproxy', '-d', '-c', zconf, '-p', zpid], check=True)
        qvwire.wait_port(zport)

        rows = []
        pool = multiprocessing.Pool(6)
        for kind, path in files:
            original = open(os.path.join(site_root, path[1:]), 'rb').read()
            plain = qvwire.exchange('127.0.0.2', site_port, b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' +
                                    site.encode() + b'\r\nConnection: close\r\n\r\n')
            req = request(site, path, kind)
            zreq, zraw = qvwire.http_get(zport, site, path, req.split(b'\r\n', 2)[2].replace(
                b'Connection: keep-alive\r\n', b'').rstrip(b'\r\n') + b'\r\n')
            # Direct, the browser gets the site's own gzip.
            direct = qvwire.exchange('127.0.0.2', site_port, req.replace(b'Connection: keep-alive', b'Connection: close'))
            row = dict(kind=kind, path=path, plain=len(plain), zlink=len(zreq) + len(zraw), direct=len(req) + len(direct))
            zbody = body_of(zraw)
            if kind != 'jpeg':
                got, up, down, _ = qvwire.fetch(sport, LOGIN, PASSWORD, '127.0.0.2', site_port, req, 2)
                if body_of(got) != original:
                    raise SystemExit('content differs through the service: ' + path)
                row['link'] = {c: up + down for c in ((2, True), (2, False), (1, True), (1, False))}
            else:
                row['link'], row['out'] = {}, {}
                for level in LEVELS:
                    for webp in (True, False):
                        got, up, down, _ = qvwire.fetch(sport, LOGIN, PASSWORD, '127.0.0.2', site_port,
                                                        request(site, path, kind, webp), level)
                        row['link'][(level, webp)] = up + down
                        row['out'][(level, webp)] = body_of(got)
                row['original'] = original
                row['zbody'] = zbody
            rows.append(row)
        # SSIM in parallel, photo by photo.
        photos = [r for r in rows if r['kind'] == 'jpeg']
        jobs = [(r['original'], r['zbody']) for r in photos]
        keys = [(level, webp) for level in LEVELS for webp in (True, False)]
        for k in keys:
            jobs += [(r['original'], r['out'][k]) for r in photos]
        scores = pool.map(ssim_pair, jobs)
        pool.close()
        n = len(photos)
        for i, r in enumerate(photos):
            r['zssim'] = scores[i]
            r['ssim'] = {k: scores[n * (1 + j) + i] for j, k in enumerate(keys)}
    finally:
        if os.path.exists(zpid):
            subprocess.run(['kill', open(zpid).read().strip()], check=False, stderr=subprocess.DEVNULL)
        for p in procs:
            if p.stdin:
                p.stdin.close()  # the service ends when its standard input closes
            else:
                p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)

    print('Corpus: %s' % ', '.join('%d %s' % (sum(1 for r in rows if r['kind'] == k), k.upper())
                                   for k in ('html', 'css', 'js', 'jpeg')))
    print('Link bytes as a share of the plain bytes (requests, headers and packets included): direct from the site '
          '(its own gzip), through the client and the service, through ziproxy; SSIM-Y of the photos')
    for level, name in LEVELS.items():
        for webp in (True, False):
            k = (level, webp)
            print('\nLevel %d («%s»), browser that %s' % (level, name, 'takes WebP (Chromium)' if webp else
                                                          'takes only JPEG'))
            print('%-6s %5s %12s %9s %9s %9s %9s %9s' % ('kind', 'files', 'plain', 'direct', 'service', 'ziproxy',
                                                         'SSIM svc', 'SSIM zip'))
            for kind in ('html', 'css', 'js', 'jpeg', 'all'):
                sel = [r for r in rows if kind == 'all' or r['kind'] == kind]
                plain = sum(r['plain'] for r in sel)
                ours = sum(r['link'][k] for r in sel)
                zip_ = sum(r['zlink'] for r in sel)
                direct = sum(r['direct'] for r in sel)
                ss = [r['ssim'][k] for r in sel if 'ssim' in r]
                zs = [r['zssim'] for r in sel if 'zssim' in r]
                print('%-6s %5d %12d %9.3f %9.3f %9.3f %9s %9s' % (
                    kind.upper(), len(sel), plain, direct / plain, ours / plain, zip_ / plain,
                    '%.4f' % np.nanmean(ss) if ss else '-', '%.4f' % np.nanmean(zs) if zs else '-'))


if __name__ == '__main__':
    main()
