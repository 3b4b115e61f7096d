#!/usr/bin/python3
"""Driver of bench/service_compression.sh (see there)."""
import glob
import gzip
import io
import multiprocessing
import multiprocessing.pool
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
KINDS = ('html', 'css', 'js', 'svg', 'json', 'jpeg', 'png', 'gif')
PICTURES = ('jpeg', 'png', 'gif')
# The browsers a picture is asked for: Chromium (AVIF and WebP), one that takes WebP alone, one
# that takes neither.
BROWSERS = {'avif': 'takes AVIF (Chromium)', 'webp': 'takes WebP alone', 'plain': 'takes neither'}
# What Chromium sends for each kind of request.
UA = b'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36'
ACCEPT = {
    'html': b'text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,'
            b'application/signed-exchange;v=b3;q=0.7',
    'css': b'text/css,*/*;q=0.1',
    'js': b'*/*',
    'json': b'application/json, text/plain, */*',
}
PICTURE_ACCEPT = {
    'avif': b'image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8',
    'webp': b'image/webp,*/*',
    'plain': b'image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5',
}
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
    # PNG: Adwaita's large icons, the documentation's pictures, wallpapers (photographs and
    # drawings); GIF: the pictures of libxslt's documentation and Tk, and animations the script
    # makes from Adwaita's icons; SVG: Adwaita's scalable icons; JSON: iso-codes' and CMake's.
    pngs = sorted(glob.glob('/usr/share/icons/Adwaita/256x256/*/*.png'))[:30] + \
        sorted(glob.glob(doc + '/_images/*.png') + glob.glob(doc + '/_static/*.png')) + \
        sorted(p for p in glob.glob('/usr/share/backgrounds/**/*.png', recursive=True) if os.path.getsize(p) <= MAX_PHOTO)
    gifs = sorted(glob.glob('/usr/share/doc/libxslt1-dev/html/*.gif') + glob.glob('/usr/share/tcltk/tk8.6/images/*.gif'))
    svgs = sorted(p for p in glob.glob('/usr/share/icons/Adwaita/scalable/*/*.svg') if os.path.getsize(p) > 1000)[:40]
    jsons = sorted(glob.glob('/usr/share/iso-codes/json/*.json') + glob.glob('/usr/share/cmake-3.25/**/*.json',
                                                                               recursive=True))
    files = []
    for kind, paths in (('html', html), ('css', css), ('js', js), ('svg', svgs), ('json', jsons), ('jpeg', photos),
                        ('png', pngs), ('gif', gifs)):
        os.makedirs(os.path.join(root, kind), exist_ok=True)
        for i, p in enumerate(paths):
            if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) == 0:
                continue
            name = '%s/%03d-%s' % (kind, i, re.sub(r'[^A-Za-z0-9._-]', '_', os.path.basename(p)))
            shutil.copyfile(p, os.path.join(root, name))
            files.append((kind, '/' + name))
    icons = sorted(glob.glob('/usr/share/icons/Adwaita/256x256/*/*.png'))
    for i in range(min(6, len(icons) // 8)):
        frames = [Image.open(p).convert('RGBA').resize((128, 128)) for p in icons[i * 8:i * 8 + 8]]
        name = 'gif/anim-%d.gif' % i
        frames[0].save(os.path.join(root, name), save_all=True, append_images=frames[1:], duration=120, loop=0,
                       disposal=2)
        files.append(('gif', '/' + name))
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


def request(site, path, kind, browser='avif'):
    accept = PICTURE_ACCEPT[browser] if kind in PICTURES or kind == 'svg' else ACCEPT[kind]
    return (b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' + site.encode() + b'\r\nConnection: keep-alive\r\n'
            b'User-Agent: ' + UA + b'\r\nAccept: ' + accept + b'\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n'
            b'Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7\r\n\r\n')


def decoded_picture(data):
    """A picture as PIL opens it; AVIF through avifdec."""
    if data[4:12] == b'ftypavif':
        with tempfile.TemporaryDirectory() as d:
            src, png = os.path.join(d, 'p.avif'), os.path.join(d, 'p.png')
            open(src, 'wb').write(data)
            subprocess.run(['avifdec', src, png], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return Image.open(io.BytesIO(open(png, 'rb').read()))
    return Image.open(io.BytesIO(data))


def luma(data):
    img = ImageOps.exif_transpose(decoded_picture(data))
    if img.mode in ('RGBA', 'LA', 'P'):
        img = img.convert('RGBA')
        white = Image.new('RGBA', img.size, (255, 255, 255, 255))
        img = Image.alpha_composite(white, img)
    return np.asarray(img.convert('L'), dtype=np.float64)


def ssim_pair(args):
    original, other = args
    if original == other:
        return 1.0
    try:
        x, y = luma(original), luma(other)
    except Exception:  # noqa: BLE001 (a picture PIL cannot open: no figure)
        return float('nan')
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


def cpu_ms(pid):
    """The CPU time of process pid so far, all its threads, in milliseconds."""
    fields = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf('SC_CLK_TCK')


def start_service(binary, work, name):
    accounts = os.path.join(work, name + '.sqlite')
    subprocess.run([binary, '--accounts', accounts, 'accounts', 'add', str(LOGIN), PASSWORD, '10000000'],
                   check=True, stdout=subprocess.DEVNULL)
    port = qvwire.free_port()
    proc = subprocess.Popen([binary, '--listen', '127.0.0.1:%d' % port, '--accounts', accounts, '--until-stdin-closes',
                             '--allow-site-net', '127.0.0.0/8'], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    qvwire.wait_port(port)
    return proc, port


def variants(kind):
    """(level, browser) pairs a kind is fetched as: pictures at both levels for each browser; the
    rest once, since neither level nor browser changes how text is coded."""
    if kind in PICTURES:
        return [(level, b) for level in LEVELS for b in BROWSERS]
    return [(2, 'avif')]


def main():
    service, baseline = sys.argv[1], sys.argv[2]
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
    services = {}
    try:
        qvwire.wait_port(site_port, '127.0.0.2')
        for name, binary in (('new', service), ('today', baseline)):
            proc, port = start_service(binary, work, name)
            procs.append(proc)
            services[name] = (proc, port)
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
        for kind, path in files:
            original = open(os.path.join(site_root, path[1:]), 'rb').read()
            plain = qvwire.exchange('127.0.0.2', site_port, b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' +
                                    site.encode() + b'\r\nConnection: close\r\n\r\n')
            req = request(site, path, kind)
            zreq, zraw = qvwire.http_get(zport, site, path, req.split(b'\r\n', 2)[2].replace(
                b'Connection: keep-alive\r\n', b'').rstrip(b'\r\n') + b'\r\n')
            # Direct, the browser gets the site's own gzip.
            direct = qvwire.exchange('127.0.0.2', site_port, req.replace(b'Connection: keep-alive', b'Connection: close'))
            rows.append(dict(kind=kind, path=path, plain=len(plain), zlink=len(zreq) + len(zraw),
                             direct=len(req) + len(direct), original=original, zbody=body_of(zraw), link={}, out={},
                             type={}))
        # Each kind at each variant through each service, the answers of one batch six at a time;
        # the service's CPU over the batch divided by its answers.
        cpu = {}
        threads = multiprocessing.pool.ThreadPool(6)
        for kind in KINDS:
            sel = [r for r in rows if r['kind'] == kind]
            for level, browser in variants(kind):
                for name, (proc, port) in services.items():
                    def one(r):
                        got, up, down, _ = qvwire.fetch(port, LOGIN, PASSWORD, '127.0.0.2', site_port,
                                                        request(site, r['path'], kind, browser), level)
                        return up + down, got
                    before = cpu_ms(proc.pid)
                    results = threads.map(one, sel)
                    cpu[(kind, level, browser, name)] = (cpu_ms(proc.pid) - before) / max(1, len(sel))
                    for r, (link, got) in zip(sel, results):
                        head, body = qvwire.split_answer(got)
                        if kind not in PICTURES and body != r['original']:
                            raise SystemExit('content differs through the service: ' + r['path'])
                        k = (level, browser, name)
                        r['link'][k] = link
                        r['out'][k] = body
                        m = re.search(rb'\r\ncontent-type: *([^\r;]+)', head.lower())
                        r['type'][k] = m.group(1).decode() if m else '?'
        threads.close()
        # SSIM of the pictures against the originals, in parallel.
        pool = multiprocessing.Pool(6)
        pics = [r for r in rows if r['kind'] in PICTURES]
        keys = [(level, b, name) for level in LEVELS for b in BROWSERS for name in services]
        jobs = [(r['original'], r['zbody']) for r in pics] + [(r['original'], r['out'][k]) for k in keys for r in pics]
        scores = pool.map(ssim_pair, jobs)
        pool.close()
        n = len(pics)
        for i, r in enumerate(pics):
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

    print('Corpus: %s' % ', '.join('%d %s' % (sum(1 for r in rows if r['kind'] == k), k.upper()) for k in KINDS))
    print('Link bytes as a share of the plain bytes (requests, headers and packets included): direct from the site '
          '(its own gzip), through the service as built and as it is today (%s), through ziproxy; SSIM-Y of the '
          'pictures against the originals; the service\'s CPU milliseconds per answer' % sys.argv[3])
    for level, lname in LEVELS.items():
        for browser, bname in BROWSERS.items():
            print('\nLevel %d («%s»), browser that %s%s' % (level, lname, bname,
                                                           '' if browser == 'avif' else ' (pictures only)'))
            print('%-5s %5s %11s %7s %7s %7s %7s %8s %8s %8s %7s %7s  %s' % (
                'kind', 'files', 'plain', 'direct', 'new', 'today', 'zipr', 'SSIM new', 'SSIM tod', 'SSIM zip',
                'ms new', 'ms tod', 'types that came (new)'))
            for kind in KINDS + ('all',):
                sel = [r for r in rows if kind == 'all' or r['kind'] == kind]
                sel = [r for r in sel if browser == 'avif' or r['kind'] in PICTURES]
                if not sel:
                    continue
                key = lambda r, name: (level, browser, name) if r['kind'] in PICTURES else (2, 'avif', name)
                plain = sum(r['plain'] for r in sel)
                share = {name: sum(r['link'][key(r, name)] for r in sel) / plain for name in services}
                ss = {name: [r['ssim'][key(r, name)] for r in sel if 'ssim' in r] for name in services}
                zs = [r['zssim'] for r in sel if 'zssim' in r]
                ms = {name: sum(cpu[(r['kind'],) + key(r, name)] for r in sel) / len(sel) for name in services}
                types = {}
                for r in sel:
                    t = r['type'][key(r, 'new')]
                    types[t] = types.get(t, 0) + 1
                fmt = lambda v: '%.4f' % np.nanmean(v) if v else '-'
                print('%-5s %5d %11d %7.3f %7.3f %7.3f %7.3f %8s %8s %8s %7.1f %7.1f  %s' % (
                    kind.upper(), len(sel), plain, sum(r['direct'] for r in sel) / plain, share['new'],
                    share['today'], sum(r['zlink'] for r in sel) / plain, fmt(ss['new']), fmt(ss['today']), fmt(zs),
                    ms['new'], ms['today'],
                    ' '.join('%s:%d' % (t.split('/')[-1], c) for t, c in sorted(types.items())) if kind != 'all' else ''))


if __name__ == '__main__':
    main()
