#!/usr/bin/python3
"""Many clients against the reference service, on loopback: each simulated client holds its
watchdog connection (28 zero bytes, then silence) and, when active, runs a request loop (a new
connection per request, the client's bzip2 request, packets until the service closes). Each client
connects from an address of its own (127.1.x.y), as real clients do. Layouts: one instance with
SQLite accounts, the same with every watchdog and request over a TLS link (its handshake each time,
the full-length code after the header), and three instances behind HAProxy with PostgreSQL
(scripts/run-service-cluster.sh).

Reported per case: answers per second (each a connection of its own, so also connections per
second), latency percentiles, the service processes' CPU (cores busy, and milliseconds an
answer), resident memory of the service processes (and of HAProxy and PostgreSQL), watchdogs still
held at the end, and whether the sum of what the service charged equals the sum of the balance
changes, to the 2^-20 hundredth (the store keeps the fraction): nothing lost, nothing charged
twice.

    bench/service_load.py BIN_DIR        (bench/service_load.sh builds and calls it)
"""
import asyncio
import bz2
import hashlib
import multiprocessing
import os
import shutil
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qvwire  # noqa: E402

BIN = sys.argv[1]
SERVICE = os.path.join(BIN, 'quorvel-service')
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DURATION = float(os.environ.get('DURATION', '10'))
WORKERS = int(os.environ.get('WORKERS', '6'))
PRICE = 100                   # hundredths per MB
BALANCE = 100000000           # hundredths each account starts with
FIRST_LOGIN = 100001
CASES = [tuple(int(x) for x in c.split(':')) for c in os.environ.get('CASES', '100:100 1000:1000 10000:100').split()]  # (clients holding a watchdog, of them with a request loop)
CARRY = 1 << 20
PAGE = ('<html><body>\n' + ''.join('<p>Paragraph %d of a page of moderate size, as sites serve them.</p>\n' % i
                                    for i in range(150)) + '</body></html>\n').encode()


def source(i):
    """The loopback address client i connects from: 127.1.0.1, 127.1.0.2, ..."""
    return socket.inet_ntoa(struct.pack('>I', (127 << 24 | 1 << 16) + i + 1))


def held_by_service(logs):
    """Watchdog connections the service processes hold, from their logs."""
    n = 0
    for path in logs:
        with open(path, errors='replace') as f:
            for line in f:
                if '] watchdog from ' in line:
                    n += 1 if line.rstrip().endswith(' held') else -1
    return n


def rss_kb(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kb(pid):
    """Proportional set size: shared memory (PostgreSQL's buffers) counted once over its processes."""
    try:
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                with open('/proc/%s/stat' % d) as f:
                    if int(f.read().rsplit(')', 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return out


# ---- one worker process: its share of the clients ----------------------------------------------

async def read_exactly(r, n):
    try:
        return await r.readexactly(n)
    except (asyncio.IncompleteReadError, ConnectionError):
        return None


def tls_context(cafile):
    return ssl.create_default_context(cafile=cafile) if cafile else None


async def connect(port, src, tls):
    """A link to the service: plain, or TLS verified for 127.0.0.1 when `tls` is a context."""
    return await asyncio.open_connection('127.0.0.1', port, local_addr=(src, 0), ssl=tls,
                                         server_hostname='127.0.0.1' if tls else None)


async def one_request(port, login, site_port, src, tls):
    digest = hashlib.md5(('pw%d' % login).encode()).hexdigest()
    req = b'GET /page.html HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n'
    body = bz2.compress(req, 9)
    t = int(time.time()) & 0xFFFFFFFF
    head = struct.pack('<i4sHHHHIII', login, socket.inet_aton('127.0.0.2'), site_port, qvwire.auth_code(digest, t),
                       2, qvwire.FULL_CODE if tls else 0, t, len(body), len(req))
    if tls:
        head += qvwire.full_code(digest, login, t)
    r, w = await connect(port, src, tls)
    w.write(head + body)
    got, content = 0, []
    while True:
        h = await read_exactly(r, 16)
        if h is None:
            break
        size, real, typ, _, _ = struct.unpack('<IIHHi', h)
        got += 16
        if typ in (5, 7):
            return got, False  # a time-shift or no-money round: not expected here
        b = await read_exactly(r, size) if size else b''
        if b is None:
            break
        got += size
        if typ == 2:
            content.append(bz2.decompress(b))
        elif typ in (3, 4):
            content.append(b)
    w.close()
    answer = b''.join(content)
    return got, answer.startswith(b'HTTP/1.1 200') and answer.endswith(PAGE)


async def worker_main(port, site_port, clients, active, ready, go, out, cafile):
    tls = tls_context(cafile)
    watchdogs = []
    for i in clients:
        for attempt in range(50):
            try:
                r, w = await connect(port, source(i), tls)
                break
            except OSError:
                await asyncio.sleep(0.05)
        else:
            continue
        w.write(b'\0' * 28)
        watchdogs.append((r, w))
    # The measured window opens once every worker holds its watchdogs: over TLS links their
    # handshakes take this side longer than the window itself at 10,000 clients.
    ready.put(len(watchdogs))
    while not go.is_set():
        await asyncio.sleep(0.01)
    stop_at = time.time() + DURATION
    lat, per_login = [], {}
    counts = {'ok': 0, 'bad': 0, 'refused': 0}

    async def loop(i):
        login = FIRST_LOGIN + i
        while time.time() < stop_at:
            t0 = time.perf_counter()
            try:
                got, ok = await one_request(port, login, site_port, source(i), tls)
            except OSError:
                counts['refused'] += 1
                await asyncio.sleep(0.01)
                continue
            per_login[login] = per_login.get(login, 0) + got
            if got == 0:
                counts['refused'] += 1
                await asyncio.sleep(0.01)
            elif ok:
                counts['ok'] += 1
                lat.append(time.perf_counter() - t0)
            else:
                counts['bad'] += 1

    await asyncio.gather(*(loop(i) for i in clients if i in active))
    # Watchdogs the service still holds: neither data nor the end has come.
    held = 0
    for r, w in watchdogs:
        try:
            await asyncio.wait_for(r.read(1), 0.001)
        except asyncio.TimeoutError:
            held += 1
        w.close()
    out.put((lat, per_login, counts, held, len(watchdogs)))


def worker(port, site_port, clients, active, ready, go, out, cafile):
    asyncio.run(worker_main(port, site_port, clients, active, ready, go, out, cafile))


# ---- the layouts ---------------------------------------------------------------------------------

def start_site(work):
    port = qvwire.free_port()
    os.makedirs(os.path.join(work, 'www'))
    with open(os.path.join(work, 'www', 'page.html'), 'wb') as f:
        f.write(PAGE)
    os.chmod(work, 0o755)
    os.chmod(os.path.join(work, 'www'), 0o755)
    conf = os.path.join(work, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write('''worker_processes 2; daemon off; pid %(w)s/nginx.pid; error_log %(w)s/nginx-error.log crit;
events { worker_connections 8192; }
http { access_log off; keepalive_timeout 0; types { text/html html; }
  server { listen 127.0.0.2:%(p)d backlog=4096; root %(w)s/www; } }
''' % {'w': work, 'p': port})
    p = subprocess.Popen(['/usr/sbin/nginx', '-p', work, '-c', conf], stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(('127.0.0.2', port)).close()
            return p, port
        except OSError:
            time.sleep(0.02)
    raise SystemExit('nginx did not start')


def sqlite_accounts(path, n):
    subprocess.run([SERVICE, '--accounts', path, 'accounts', 'list'], check=True, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(path)
    db.executemany('INSERT INTO accounts (login, digest, balance, carry) VALUES (?, ?, ?, 0)',
                   [(FIRST_LOGIN + i, hashlib.md5(('pw%d' % (FIRST_LOGIN + i)).encode()).hexdigest(), BALANCE)
                    for i in range(n)])
    db.commit()
    db.close()


def read_sqlite(path):
    db = sqlite3.connect(path)
    rows = db.execute('SELECT login, balance, carry FROM accounts WHERE login >= ?', (FIRST_LOGIN,)).fetchall()
    db.close()
    return rows


def psql(uri, sql):
    return subprocess.run(['psql', '-qAtX', uri, '-c', sql], check=True, capture_output=True, text=True).stdout


class OneInstance:
    name = 'one instance, SQLite'
    cafile = None  # the certificate a TLS link is verified against; none for plain links

    def __init__(self, work, n, tls=()):
        self.accounts = os.path.join(work, 'accounts.sqlite')
        sqlite_accounts(self.accounts, n)
        self.port = qvwire.free_port()
        self.log = open(os.path.join(work, 'service.log'), 'w')
        self.p = subprocess.Popen([SERVICE, '--listen', '127.0.0.1:%d' % self.port, *tls, '--accounts', self.accounts,
                                   '--allow-site-net', '127.0.0.0/8', '--allow-site-port', '1024-65535', '--price', str(PRICE),
                                   '--max-exchanges', '1200',
                                   '--until-stdin-closes'], stdin=subprocess.PIPE, stderr=self.log)
        qvwire.wait_port(self.port)
        # the probe of wait_port is no client; let its close be seen
        time.sleep(0.2)

    def memory(self):
        return {'service': rss_kb(self.p.pid)}

    def pids(self):
        return [self.p.pid]

    def logs(self):
        self.log.flush()
        return [self.log.name]

    def balances(self):
        return read_sqlite(self.accounts)

    def stop(self):
        self.p.stdin.close()
        self.p.wait()
        self.log.close()


class OneInstanceTls(OneInstance):
    name = 'one instance, SQLite, TLS links'

    def __init__(self, work, n):
        self.cafile, key = os.path.join(work, 'service.crt'), os.path.join(work, 'service.key')
        subprocess.run(['bash', os.path.join(ROOT, 'scripts/service-cert.sh'), self.cafile, key], check=True)
        tls_port = qvwire.free_port()
        super().__init__(work, n, ('--tls-listen', '127.0.0.1:%d' % tls_port, '--cert', self.cafile, '--key', key))
        self.port = tls_port
        qvwire.wait_port(self.port)
        time.sleep(0.2)


class Cluster:
    name = '3 instances + HAProxy, PostgreSQL'
    cafile = None

    def __init__(self, work, n):
        self.port = qvwire.free_port()
        self.dir = os.path.join(work, 'cluster')
        env = dict(os.environ, LISTEN='127.0.0.1:%d' % self.port, DIR=self.dir, BIN=BIN,
                   ALLOW_SITE_NET='127.0.0.0/8', ALLOW_SITE_PORT='1024-65535', STOP_ON_EOF='1')
        self.p = subprocess.Popen(['bash', os.path.join(ROOT, 'scripts/run-service-cluster.sh'), '--',
                                   '--price', str(PRICE), '--max-exchanges', '1200'],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        if not line.startswith('cluster ready'):
            raise SystemExit('the cluster did not start: %r' % line)
        self.uri = open(os.path.join(self.dir, 'accounts-uri')).read().strip()
        psql(self.uri, "INSERT INTO accounts (login, digest, balance, carry) SELECT g, md5('pw' || g), %d, 0 "
                       "FROM generate_series(%d, %d) g" % (BALANCE, FIRST_LOGIN, FIRST_LOGIN + n - 1))
        self.instances = [int(x) for x in open(os.path.join(self.dir, 'instance-pids')).read().split()]
        self.haproxy = int(open(os.path.join(self.dir, 'haproxy-pid')).read())
        pg = int(open(os.path.join(self.dir, 'pg/data/postmaster.pid')).readline())
        self.pg = [pg] + children(pg)

    def memory(self):
        m = {'service': sum(rss_kb(p) for p in self.instances), 'haproxy': rss_kb(self.haproxy),
             'postgres': sum(pss_kb(p) for p in self.pg + children(self.pg[0]))}
        return m

    def pids(self):
        return self.instances

    def logs(self):
        return [os.path.join(self.dir, f) for f in os.listdir(self.dir) if f.startswith('service-')]

    def balances(self):
        out = psql(self.uri, 'SELECT login, balance, carry FROM accounts WHERE login >= %d' % FIRST_LOGIN)
        return [tuple(int(x) for x in line.split('|')) for line in out.split()]

    def stop(self):
        self.p.stdin.close()
        self.p.wait()


def service_cpu(layout):
    return sum(harness.cpu_seconds(pid) for pid in layout.pids())


def run_case(layout_class, clients, active_n):
    if layout_class is Cluster:
        # HAProxy holds two descriptors a connection, and no process may open more than the hard limit.
        import resource
        fit = (resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 300) // 2 - active_n
        if clients > fit:
            print('%d clients do not fit in HAProxy with a descriptor limit of %d: %d instead' % (
                clients, resource.getrlimit(resource.RLIMIT_NOFILE)[1], fit), flush=True)
            clients = fit
    work = tempfile.mkdtemp(prefix='qvload.')
    site, site_port = start_site(work)
    layout = layout_class(work, active_n)
    try:
        active = set(range(active_n))
        out, ready, go = multiprocessing.Queue(), multiprocessing.Queue(), multiprocessing.Event()
        procs = [multiprocessing.Process(target=worker, args=(layout.port, site_port, list(range(w, clients, WORKERS)),
                                                              active, ready, go, out, layout.cafile))
                 for w in range(WORKERS)]
        for p in procs:
            p.start()
        for _ in procs:
            ready.get(timeout=600)
        time.sleep(0.5)  # the last watchdogs' lines reach the service's log
        peak = {}
        held_service = 0
        go.set()
        cpu0, t0 = service_cpu(layout), time.time()
        stop_at = t0 + DURATION
        while time.time() < stop_at:
            time.sleep(0.5)
            for k, v in layout.memory().items():
                peak[k] = max(peak.get(k, 0), v)
            held_service = max(held_service, held_by_service(layout.logs()))
        cpu = (service_cpu(layout) - cpu0) / (time.time() - t0)
        results = [out.get() for _ in procs]
        for p in procs:
            p.join()
        lat = sorted(x for r in results for x in r[0])
        per_login = {}
        for r in results:
            for k, v in r[1].items():
                per_login[k] = per_login.get(k, 0) + v
        counts = {k: sum(r[2][k] for r in results) for k in ('ok', 'bad', 'refused')}
        held = sum(r[3] for r in results)
        opened = sum(r[4] for r in results)
        time.sleep(1)  # the last charges land after the answers
        charged = sum(per_login.values()) * PRICE
        changes = sum(BALANCE * CARRY - (b * CARRY - c) for _, b, c in layout.balances())
        def pct(q):
            return lat[min(len(lat) - 1, int(len(lat) * q))] * 1000 if lat else float('nan')
        return {
            'layout': layout.name, 'clients': clients, 'active': active_n, 'answers/s': counts['ok'] / DURATION,
            'p50': pct(0.5), 'p90': pct(0.9), 'p99': pct(0.99), 'ok': counts['ok'], 'bad': counts['bad'],
            'refused': counts['refused'], 'held': held, 'opened': opened, 'memory': peak, 'held_service': held_service,
            'charged': charged, 'changes': changes, 'cpu': cpu,
            'cpu_ms': cpu * DURATION * 1000 / counts['ok'] if counts['ok'] else float('nan'),
        }
    finally:
        layout.stop()
        site.terminate()
        site.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    rows = []
    layouts = {'one': OneInstance, 'one-tls': OneInstanceTls, 'cluster': Cluster}
    for layout in (layouts[x] for x in os.environ.get('LAYOUTS', 'one one-tls cluster').split()):
        for clients, active in CASES:
            r = run_case(layout, clients, active)
            rows.append(r)
            print('%(layout)s: %(clients)d clients, %(active)d with requests: %(answers/s).0f answers/s, '
                  'p50 %(p50).1f ms, p99 %(p99).1f ms, service CPU %(cpu).2f cores (%(cpu_ms).3f ms an answer), watchdogs held %(held)d/%(opened)d (service: %(held_service)d), '
                  'memory %(memory)s, '
                  'charged %(charged)d units, balances changed %(changes)d units' % r, flush=True)
    print()
    print('| layout | clients (watchdog each) | with a request loop | answers/s | p50 ms | p90 ms | p99 ms | '
          'service CPU (cores) | service CPU ms/answer | failed | watchdogs held (by the service) | service RSS MB | HAProxy RSS MB | PostgreSQL PSS MB | charges = balance changes |')
    print('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|')
    for r in rows:
        m = r['memory']
        mb = lambda k: ('%.1f' % (m[k] / 1024.0)) if k in m else '-'
        print('| %s | %d | %d | %.0f | %.1f | %.1f | %.1f | %.2f | %.3f | %d | %d/%d (%d) | %s | %s | %s | %s |' % (
            r['layout'], r['clients'], r['active'], r['answers/s'], r['p50'], r['p90'], r['p99'], r['cpu'], r['cpu_ms'],
            r['bad'] + r['refused'], r['held'], r['opened'], r['held_service'], mb('service'), mb('haproxy'), mb('postgres'),
            'yes (%d units)' % r['charged'] if r['charged'] == r['changes'] else
            'NO: charged %d, changed %d' % (r['charged'], r['changes'])))


if __name__ == '__main__':
    main()
