#!/usr/bin/python3
"""Driver of bench/service_compression.sh (see there)."""
import glob
import gzip
import http.client
import io
import multiprocessing
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageOps
from skimage.metrics import structural_similarity

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qvwire  # noqa: E402

LOGIN, PASSWORD = 1001, 'bench-password'
LEVELS = {2: 'Низкое', 1: 'Среднее'}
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
    'svg': b'image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8',
    'json': b'*/*',
}
PICTURE_ACCEPT = {
    'avif': b'image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8',
    'webp': b'image/webp,*/*',
    'plain': b'image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5',
}
MAX_PHOTO = 4_000_000  # bytes: photos as pages carry them, not print masters
KINDS = ('html', 'css', 'js', 'svg', 'json', 'jpeg', 'png', 'gif')
# The text codings of the link: what a client gets that announces nothing (bzip2), and what one gets
# that announces it unpacks brotli (and takes the site's size for its statistics).
CODINGS = (('bzip2', 0), ('brotli', qvwire.UNPACKS_BROTLI | qvwire.TAKES_SITE_SIZE))


def wallpaper_photos():
    """The wallpapers' JPEG photos (bench/picture_classes.py takes them too)."""
    photos = glob.glob('/usr/share/backgrounds/**/*.jpg', recursive=True)
    # Plasma's wallpapers come in several sizes each: the largest that a page would carry.
    for d in sorted(glob.glob('/usr/share/wallpapers/*/contents')):
        imgs = [p for p in glob.glob(d + '/images/*.jpg') if os.path.getsize(p) <= MAX_PHOTO]
        if imgs:
            photos.append(max(imgs, key=os.path.getsize))
    return sorted(p for p in set(os.path.realpath(p) for p in photos) if 20_000 < os.path.getsize(p) <= MAX_PHOTO)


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
    photos = wallpaper_photos()
    # Pictures drawn as SVG (icons and figures) and data as JSON, as sites serve them.
    svg = sorted(glob.glob('/usr/share/icons/Adwaita/scalable/legacy/*.svg') +
                 glob.glob('/usr/share/matplotlib/mpl-data/images/*.svg') + glob.glob(doc + '/_static/*.svg'))
    json = sorted(glob.glob('/usr/share/iso-codes/json/*.json') +
                  glob.glob('/usr/share/cmake-*/Templates/MSBuild/FlagTables/*.json'))
    # PNG: Adwaita's large icons, the documentation's pictures, wallpapers (drawings and gradients);
    # GIF: the pictures of libxslt's documentation and Tk, and animations made here from Adwaita's
    # icons (Debian ships no animated GIF among these packages).
    png = sorted(glob.glob('/usr/share/icons/Adwaita/256x256/*/*.png'))[:30] + \
        sorted(glob.glob(doc + '/_images/*.png') + glob.glob(doc + '/_static/*.png')) + \
        sorted(p for p in glob.glob('/usr/share/backgrounds/**/*.png', recursive=True) if os.path.getsize(p) <= MAX_PHOTO)
    gif = sorted(glob.glob('/usr/share/doc/libxslt1-dev/html/*.gif') + glob.glob('/usr/share/tcltk/tk8.6/images/*.gif'))
    files = []
    for kind, paths in (('html', html), ('css', css), ('js', js), ('svg', svg), ('json', json), ('jpeg', photos),
                        ('png', png), ('gif', gif)):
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
    accept = PICTURE_ACCEPT[browser] if kind in PICTURES else ACCEPT[kind]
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


# The corpus through the real client: nginx serves it over HTTP and HTTPS on SITE_IP; the client
# resolves the site's name to NAME_IP, where relays pass its connections on to SITE_IP and count
# them, as another relay counts its service link: the link bytes are all that the client exchanged
# with the world, whatever its route (the service's own fetches from the site pass uncounted).
# BENCH_NET moves both (another run of the benchmarks may hold these addresses).
SITE_IP, NAME_IP = ('127.0.%s.%d' % (os.environ.get('BENCH_NET', '44'), i) for i in (2, 1))
HOST = harness.docs_site.HOST


class TlsBrowser:
    """HTTPS through the proxy as a browser fetches it: CONNECT, TLS with the site's name checked
    against `authority`, then requests one after another on that connection while it stays open."""

    def __init__(self, proxy_port, authority):
        self.proxy_port = proxy_port
        self.context = ssl.create_default_context(cafile=authority)
        self.context.set_alpn_protocols(['http/1.1'])
        self.conn = None

    def _open(self):
        s = socket.create_connection(('127.0.0.1', self.proxy_port), timeout=60)
        s.sendall(b'CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n' % (HOST.encode(), HOST.encode()))
        head = b''
        while b'\r\n\r\n' not in head:
            b = s.recv(1)
            if not b:
                raise SystemExit('the proxy closed the CONNECT')
            head += b
        if not head.startswith((b'HTTP/1.1 200', b'HTTP/1.0 200')):
            raise SystemExit('CONNECT refused: ' + head.split(b'\r\n')[0].decode(errors='replace'))
        self.conn = self.context.wrap_socket(s, server_hostname=HOST)

    def get(self, request):
        """The answer's header fields and its body, decoded from the site's gzip."""
        if self.conn is None:
            self._open()
        self.conn.sendall(request)
        answer = http.client.HTTPResponse(self.conn)
        answer.begin()
        body = answer.read()
        if answer.will_close:
            self.conn.close()
            self.conn = None
        if answer.getheader('Content-Encoding') == 'gzip':
            body = gzip.decompress(body)
        return answer.status, body


def through_client(files, site_root, work):
    """Each file of the corpus through the real client and service, over HTTP and over HTTPS, as
    Chromium asks for it (level 2, AVIF and WebP taken): per file its plain size and the link bytes of each.
    Returns (rows, the HTTPS variant's name)."""
    decrypt = not harness.decrypt_unavailable()
    service_port, service_tls_port = harness.free_ports(2)
    rig = harness.Rig(SITE_IP, root=site_root, service_port=service_port, work=work,
                      service_tls_port=service_tls_port)
    try:
        # The link counts on both of the service's ports: the plain one, and the TLS one that the
        # decrypted requests take (TLS's own bytes, handshakes included, count as link bytes).
        plain_link = harness.Relay('127.0.0.1', harness.SERVICE_PORT, '127.0.0.1', service_port)
        tls_link = harness.Relay('127.0.0.1', harness.SERVICE_TLS_PORT, '127.0.0.1', service_tls_port)
        rig.stops += [plain_link.stop, tls_link.stop]
        link = harness.Relays(plain_link, tls_link)
        client = rig.client('client', {HOST: NAME_IP, harness.SERVICE_NAME: '127.0.0.1'},
                            harness.DECRYPT_OPTION if decrypt else '')
        relays = [link] + [harness.Relay(NAME_IP, p, SITE_IP, p, owner=client.pid) for p in (80, 443)]
        rig.stops += [r.stop for r in relays[1:]]
        for _ in range(500):  # the watchdog's connection: the client is on line
            if link.bytes():
                break
            time.sleep(0.01)
        time.sleep(0.5)
        counted = lambda: sum(r.bytes() for r in relays)  # noqa: E731
        browser = TlsBrowser(client.port, os.path.join(client.dir, harness.DECRYPT_AUTHORITY) if decrypt
                             else rig.site.authority)
        rows = []
        for kind, path in files:
            original = open(os.path.join(site_root, path[1:]), 'rb').read()
            plain = qvwire.exchange(SITE_IP, 80, b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' + HOST.encode() +
                                    b'\r\nConnection: close\r\n\r\n')
            req = request(HOST, path, kind)
            before = counted()
            _, raw = qvwire.http_get(client.port, HOST, path, req.split(b'\r\n', 2)[2].replace(
                b'Connection: keep-alive\r\n', b'').rstrip(b'\r\n') + b'\r\n')
            http_link = counted() - before
            before = counted()
            status, body = browser.get(req)
            https_link = counted() - before
            if status != 200 or (kind not in PICTURES and (body_of(raw) != original or body != original)):
                raise SystemExit('content differs through the client: ' + path)
            rows.append(dict(kind=kind, plain=len(plain), http=http_link, https=https_link))
        return rows, 'decrypted' if decrypt else 'tunnelled'
    finally:
        rig.close()


def start_service(binary, work, name):
    accounts = os.path.join(work, name + '.sqlite')
    subprocess.run([binary, '--accounts', accounts, 'accounts', 'add', str(LOGIN), PASSWORD, '10000000'],
                   check=True, stdout=subprocess.DEVNULL)
    port = qvwire.free_port()
    # A service that fetches only from ports 80 and 443 unless told otherwise; an older one knows no
    # such option.
    usage = subprocess.run([binary, '--help'], capture_output=True)
    ports = ['--allow-site-port', '1024-65535'] if b'--allow-site-port' in usage.stdout + usage.stderr else []
    proc = subprocess.Popen([binary, '--listen', '127.0.0.1:%d' % port, '--accounts', accounts, '--until-stdin-closes',
                             '--allow-site-net', '127.0.0.0/8'] + ports, stdin=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    qvwire.wait_port(port)
    return proc, port


def print_client_table(client_rows, https_variant):
    print('\nThrough the real client and service (level 2, a browser that takes WebP), from nginx with TLS and gzip: '
          'link bytes (all the client exchanged with the service and the site) as a share of the plain bytes; '
          'HTTPS %s' % https_variant)
    if https_variant == 'tunnelled':
        print('(HTTPS decrypted: skipped, %s)' % harness.decrypt_unavailable())
    print('%-6s %5s %11s %7s %7s %7s' % ('kind', 'files', 'plain', 'HTTP', 'HTTPS', 'diff pp'))
    for kind in KINDS + ('all',):
        sel = [r for r in client_rows if kind == 'all' or r['kind'] == kind]
        plain = sum(r['plain'] for r in sel)
        http_share, https_share = sum(r['http'] for r in sel) / plain, sum(r['https'] for r in sel) / plain
        print('%-6s %5d %11d %7.3f %7.3f %+7.1f' % (kind.upper(), len(sel), plain, http_share, https_share,
                                                 100 * (https_share - http_share)))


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
    if '--client' in sys.argv:
        try:
            print_client_table(*through_client(files, site_root, work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    # The SSIM workers are forked before any server, so that none holds a service's standard input
    # open (the services end when it closes).
    pool = multiprocessing.Pool(6)
    nginx, site_port = start_nginx(work, site_root)
    site = '127.0.0.2:%d' % site_port
    procs = [nginx]
    zpid = os.path.join(work, 'ziproxy.pid')
    try:
        qvwire.wait_port(site_port, '127.0.0.2')
        svc, sport = start_service(service, work, 'new')
        procs.append(svc)
        # Today's service (another commit), asked as the brotli client asks.
        base, bport = start_service(baseline, work, 'today')
        procs.append(base)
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
        zproc = int(open(zpid).read().strip())
        # CPU per answer, summed over one kind's answers fetched one after another: (who, kind, level,
        # browser) -> seconds, and the number of answers.
        cpu = {}

        def timed(key, pid, fetches):
            t0 = harness.cpu_seconds(pid)
            for fn in fetches:
                fn()
            time.sleep(0.05)  # ziproxy reaps the process of the last answer
            cpu[key] = (harness.cpu_seconds(pid) - t0, len(fetches))

        for kind in KINDS:
            paths = [p for k, p in files if k == kind]
            krows = []
            for path in paths:
                original = open(os.path.join(site_root, path[1:]), 'rb').read()
                plain = qvwire.exchange('127.0.0.2', site_port, b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: ' +
                                        site.encode() + b'\r\nConnection: close\r\n\r\n')
                req = request(site, path, kind)
                # Direct, the browser gets the site's own gzip.
                direct = qvwire.exchange('127.0.0.2', site_port,
                                         req.replace(b'Connection: keep-alive', b'Connection: close'))
                krows.append(dict(kind=kind, path=path, plain=len(plain), direct=len(req) + len(direct),
                                  original=original, link={}, out={}, type={}))

            def through_ziproxy(r):
                req = request(site, r['path'], kind)
                zreq, zraw = qvwire.http_get(zport, site, r['path'], req.split(b'\r\n', 2)[2].replace(
                    b'Connection: keep-alive\r\n', b'').rstrip(b'\r\n') + b'\r\n')
                r['zlink'] = len(zreq) + len(zraw)
                r['zbody'] = body_of(zraw)
            timed(('ziproxy', kind), zproc, [lambda r=r: through_ziproxy(r) for r in krows])

            def through_service(r, coding, announce, level, browser):
                port = bport if coding == 'today' else sport
                got, up, down, _ = qvwire.fetch(port, LOGIN, PASSWORD, '127.0.0.2', site_port,
                                                request(site, r['path'], kind, browser), level, announce)
                head, body = qvwire.split_answer(got)
                r['link'][(coding, level, browser)] = up + down
                r['out'][(coding, level, browser)] = body
                m = re.search(rb'\r\ncontent-type: *([^\r;]+)', head.lower())
                r['type'][(coding, level, browser)] = m.group(1).decode() if m else '?'
                if kind not in PICTURES and body != r['original']:
                    raise SystemExit('content differs through the service (%s): %s' % (coding, r['path']))
            configs = [(level, b) for level in LEVELS for b in BROWSERS] if kind in PICTURES else [(2, 'avif')]
            brotli = CODINGS[1][1]
            for level, browser in configs:
                timed(('bzip2', kind, level, browser), svc.pid,
                      [lambda r=r: through_service(r, 'bzip2', 0, level, browser) for r in krows])
                # The brotli client through this service and through today's, answer by answer in
                # turn, so that whatever else the machine runs weighs on both alike.
                t0 = (harness.cpu_seconds(svc.pid), harness.cpu_seconds(base.pid))
                for r in krows:
                    through_service(r, 'brotli', brotli, level, browser)
                    through_service(r, 'today', brotli, level, browser)
                cpu[('brotli', kind, level, browser)] = (harness.cpu_seconds(svc.pid) - t0[0], len(krows))
                cpu[('today', kind, level, browser)] = (harness.cpu_seconds(base.pid) - t0[1], len(krows))
            rows += krows
        # SSIM in parallel, picture by picture.
        photos = [r for r in rows if r['kind'] in PICTURES]
        jobs = [(r['original'], r['zbody']) for r in photos]
        keys = [(c, level, b) for c in ('brotli', 'today') for level in LEVELS for b in BROWSERS]
        for k in keys:
            jobs += [(r['original'], r['out'][k]) for r in photos]
        scores = pool.map(ssim_pair, jobs)
        pool.close()
        n = len(photos)
        for i, r in enumerate(photos):
            r['zssim'] = scores[i]
            r['ssim'] = {k: scores[n * (1 + j) + i] for j, k in enumerate(keys)}
        client_rows, https_variant = through_client(files, site_root, work)
    finally:
        pool.terminate()
        if os.path.exists(zpid):
            subprocess.run(['kill', open(zpid).read().strip()], check=False, stderr=subprocess.DEVNULL)
        for p in procs:
            if p.stdin:
                p.stdin.close()  # the service ends when its standard input closes
            else:
                p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)

    report(rows, cpu, sys.argv[3])


def report(rows, cpu, today):
    """Prints the tables."""
    def key(k, level, browser):
        return (level, browser) if k in PICTURES else (2, 'avif')

    def ms_per_answer(who, kinds, level, browser):
        spent = [cpu[(who, k) if who == 'ziproxy' else (who, k) + key(k, level, browser)] for k in kinds]
        return 1000 * sum(t for t, _ in spent) / max(1, sum(c for _, c in spent))

    print('Corpus: %s' % ', '.join('%d %s' % (sum(1 for r in rows if r['kind'] == k), k.upper()) for k in KINDS))
    print('Link bytes as a share of the plain bytes (requests, headers and packets included): direct from the site '
          '(its own gzip); through the service to a client that announces nothing (bzip2) and to one that unpacks '
          'brotli; through today\'s service (%s) to the brotli client; through ziproxy. SSIM-Y of the pictures '
          '(brotli client, today, ziproxy). CPU ms per answer of the service (by coding), of today\'s and of '
          'ziproxy, from /proc, each kind fetched one answer after another (the brotli client\'s through both '
          'services in turn). The types of the pictures that came '
          '(brotli client)' % today)
    for level, name in LEVELS.items():
        for browser, bname in BROWSERS.items():
            print('\nLevel %d («%s»), browser that %s%s' % (level, name, bname,
                                                           '' if browser == 'avif' else ' (pictures only)'))
            print('%-5s %5s %11s %7s %7s %7s %7s %7s %8s %8s %8s %7s %7s %7s %7s  %s' % (
                'kind', 'files', 'plain', 'direct', 'bzip2', 'brotli', 'today', 'ziproxy', 'SSIM new', 'SSIM tod',
                'SSIM zip', 'ms bz2', 'ms br', 'ms tod', 'ms zip', 'types'))
            shown = KINDS if browser == 'avif' else PICTURES
            for kind in shown + ('text', 'all'):
                if kind == 'text' and browser != 'avif':
                    continue
                kinds = shown if kind == 'all' else KINDS[:5] if kind == 'text' else (kind,)
                sel = [r for r in rows if r['kind'] in kinds]
                plain = sum(r['plain'] for r in sel)
                link = {c: sum(r['link'][(c,) + key(r['kind'], level, browser)] for r in sel)
                        for c in ('bzip2', 'brotli', 'today')}
                ss = {c: [r['ssim'][(c, level, browser)] for r in sel if 'ssim' in r] for c in ('brotli', 'today')}
                zs = [r['zssim'] for r in sel if 'zssim' in r]
                types = {}
                for r in sel:
                    t = r['type'][('brotli',) + key(r['kind'], level, browser)].split('/')[-1]
                    types[t] = types.get(t, 0) + 1
                fmt = lambda v: '%.4f' % np.nanmean(v) if v else '-'
                print('%-5s %5d %11d %7.3f %7.3f %7.3f %7.3f %7.3f %8s %8s %8s %7.1f %7.1f %7.1f %7.1f  %s' % (
                    kind.upper(), len(sel), plain, sum(r['direct'] for r in sel) / plain, link['bzip2'] / plain,
                    link['brotli'] / plain, link['today'] / plain, sum(r['zlink'] for r in sel) / plain,
                    fmt(ss['brotli']), fmt(ss['today']), fmt(zs), ms_per_answer('bzip2', kinds, level, browser),
                    ms_per_answer('brotli', kinds, level, browser), ms_per_answer('today', kinds, level, browser),
                    ms_per_answer('ziproxy', kinds, level, browser),
                    ' '.join('%s:%d' % kv for kv in sorted(types.items())) if kind in PICTURES else ''))


    print_client_table(client_rows, https_variant)


if __name__ == '__main__':
    main()
