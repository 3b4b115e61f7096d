#!/usr/bin/python3
"""What the benchmarks that run the real client share: the client and the service built for them,
each in a folder of its own; the documentation site of the browser tests (tests/support/docs_site.py:
nginx with TLS and gzip on port 80 and 443 of a loopback address); the client started so that it
resolves the site's and the service's names from a hosts file of its own; and a TCP relay that counts
the bytes of the links it carries. Everything listens on loopback and ends with the benchmark.

    python3 bench/harness.py build      builds the client and the service (build/bench), prints its bin/

The client's decrypting mode (HTTPS saving) is the one switch below: its options line, and the
authority file the client then makes in its folder, which the browser must trust. A client started
with that line turns the mode on as its user does, with the settings page's form, and is ready once
a page through it comes with a certificate of its authority. The service always has its TLS link
too, with a throwaway certificate for its name that the clients are told to trust.
"""
import os
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'support'))
import docs_site  # noqa: E402

DECRYPT_OPTION = 'HttpsSaving:1'               # the options line that turns HTTPS saving on
DECRYPT_AUTHORITY = 'QuorvelClientCA.crt'      # the authority's certificate (PEM) in the client's folder

# The client of the benchmarks reaches its service by this name, which only a hosts file names:
# a client whose hosts file leaves it out finds no service and fetches everything directly.
SERVICE_NAME = 'qv-service.test'
SERVICE_PORT = int(os.environ.get('BENCH_SERVICE_PORT', '48491'))
SERVICE_TLS_PORT = int(os.environ.get('BENCH_SERVICE_TLS_PORT', str(SERVICE_PORT + 1)))
LOGIN, PASSWORD = 1001, 'bench-password'
# Run as sh -c SCRIPT HOSTS AUTHORITY PROGRAM ARGS... in a mount namespace of its own (as the tests'
# DocsSite::Launcher): the program keeps the launcher's pid.
WITH_HOSTS = ['unshare', '-m', '--propagation', 'private', '/bin/sh', '-c',
              'mount --bind "$0" /etc/hosts && export SSL_CERT_FILE="$1" && shift && exec "$@"']


def decrypt_unavailable():
    """Why the decrypted variant cannot run ('' when it can)."""
    if not DECRYPT_OPTION:
        return 'DECRYPT_OPTION is empty in bench/harness.py'
    return ''


def build():
    """Builds the release client, logger and service aimed at SERVICE_NAME:SERVICE_PORT; their bin/."""
    out = os.path.join(ROOT, 'build', 'bench')
    quiet = dict(check=True, stdout=subprocess.DEVNULL, cwd=ROOT)
    subprocess.run(['cmake', '--preset', 'release', '-B', out, '-DQV_SERVICE_HOST=' + SERVICE_NAME,
                    '-DQV_SERVICE_PORT=%d' % SERVICE_PORT, '-DQV_SERVICE_TLS_PORT=%d' % SERVICE_TLS_PORT], **quiet)
    subprocess.run(['cmake', '--build', out, '-j6', '--target', 'QuorvelClient', 'qvlogger', 'quorvel-service'],
                   **quiet)
    return os.path.join(out, 'bin')


def wait_port(ip, port, proc=None):
    for _ in range(1000):
        try:
            socket.create_connection((ip, port), timeout=1).close()
            return
        except OSError:
            if proc is not None and proc.poll() is not None:
                raise SystemExit('the program for %s:%d ended with status %d' % (ip, port, proc.returncode))
            time.sleep(0.01)
    raise SystemExit('nothing listens on %s:%d' % (ip, port))


def free_ports(n, ip=''):
    """n different ports that nothing listened on a moment ago (on any address, as the client listens)."""
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind((ip, 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def free_port(ip=''):
    return free_ports(1, ip)[0]


def cpu_seconds(pid):
    """CPU time a process has used, its threads and the children it has reaped included."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf('SC_CLK_TCK')


class Site:
    """The documentation site (or another folder, `root`) on ip, ports 80 and 443."""

    def __init__(self, work, ip, root=docs_site.DOCS, workers=0):
        self.folder, self.ip = os.path.join(work, 'site-' + ip), ip
        docs_site.prepare(self.folder, ip, root, workers)
        self.authority = os.path.join(self.folder, 'ca.pem')
        self.proc = subprocess.Popen(['nginx', '-p', self.folder, '-c', os.path.join(self.folder, 'nginx.conf')],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(ip, 80, self.proc)
        wait_port(ip, 443, self.proc)

    def pages(self):
        with open(os.path.join(self.folder, 'pages.txt')) as f:
            return f.read().split()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def service_certificate(folder):
    """A throwaway authority and, signed by it, an ECDSA P-256 certificate for SERVICE_NAME:
    (authority, certificate, key) files in folder."""
    ca, ca_key = os.path.join(folder, 'service-ca.pem'), os.path.join(folder, 'service-ca.key')
    cert, key, csr = (os.path.join(folder, 'service.' + e) for e in ('pem', 'key', 'csr'))
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
    subprocess.run(['openssl', 'req', '-x509'] + ec + ['-keyout', ca_key, '-out', ca, '-days', '2',
                    '-subj', '/CN=bench service authority'], **quiet)
    subprocess.run(['openssl', 'req'] + ec + ['-keyout', key, '-out', csr, '-subj', '/CN=' + SERVICE_NAME], **quiet)
    ext = os.path.join(folder, 'service.ext')
    with open(ext, 'w') as f:
        f.write('subjectAltName=DNS:%s\n' % SERVICE_NAME)
    subprocess.run(['openssl', 'x509', '-req', '-in', csr, '-CA', ca, '-CAkey', ca_key, '-CAcreateserial',
                    '-out', cert, '-days', '2', '-extfile', ext], **quiet)
    return ca, cert, key


class Service:
    """quorvel-service on 127.0.0.1:port, and its TLS link on tls_port, with one account; it trusts
    the site's authority."""

    def __init__(self, bin_dir, work, port, authority, balance='10000000', tls_port=SERVICE_TLS_PORT):
        exe = os.path.join(bin_dir, 'quorvel-service')
        accounts = os.path.join(work, 'accounts-%d.sqlite' % port)
        subprocess.run([exe, '--accounts', accounts, 'accounts', 'add', str(LOGIN), PASSWORD, balance], check=True,
                       stdout=subprocess.DEVNULL)
        self.authority, cert, key = service_certificate(work)
        self.proc = subprocess.Popen([exe, '--listen', '127.0.0.1:%d' % port, '--accounts', accounts,
                                      '--tls-listen', '127.0.0.1:%d' % tls_port, '--cert', cert, '--key', key,
                                      '--until-stdin-closes', '--allow-site-net', '127.0.0.0/8'],
                                     stdin=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, SSL_CERT_FILE=authority))
        wait_port('127.0.0.1', port, self.proc)
        wait_port('127.0.0.1', tls_port, self.proc)

    def stop(self):
        self.proc.stdin.close()  # it ends when its standard input closes
        self.proc.wait()


def with_hosts(cmd, hosts, authority, cwd):
    """Starts cmd in cwd resolving the names in `hosts` ({name: ip}) and nothing else but localhost,
    with OpenSSL trusting `authority`; the process keeps the pid of the Popen."""
    hosts_file = os.path.join(cwd, 'hosts')
    with open(hosts_file, 'w') as f:
        f.write('127.0.0.1 localhost\n' + ''.join('%s %s\n' % (ip, n) for n, ip in hosts.items()))
    return subprocess.Popen(WITH_HOSTS + [hosts_file, authority] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def settings_form(port, fields):
    """Posts fields ({name: value}) with the settings page's own form token, as its form does."""
    import re
    import urllib.parse
    import urllib.request
    base = 'http://127.0.0.1:%d/' % port
    page = urllib.request.urlopen(base, timeout=10).read().decode('cp1251')
    token = re.search(r'name="idFormToken" value="([0-9a-f]+)"', page).group(1)
    body = urllib.parse.urlencode(dict(fields, idFormToken=token)).encode()
    urllib.request.urlopen(urllib.request.Request(base, body, {'Origin': base[:-1]}), timeout=30).read()


class Client:
    """The client in work/name, resolving the names in `hosts` ({name: ip}) and nothing else but
    localhost; with the service's name among them it logs in with the benchmark's account and trusts
    the service's certificate (service_authority). With DECRYPT_OPTION among its options it turns
    HTTPS saving on and waits until it decrypts the first name of `hosts`."""

    def __init__(self, bin_dir, work, name, hosts, authority, options='', logger=False, service_authority=''):
        import hashlib
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        for f in ['QuorvelClient'] + (['qvlogger'] if logger else []):
            shutil.copy(os.path.join(bin_dir, f), self.dir)
        shutil.copytree(os.path.join(bin_dir, 'share'), os.path.join(self.dir, 'share'))
        self.port, self.settings_port = free_ports(2)
        lines = ['Port:%d' % self.port, 'SettingsPort:%d' % self.settings_port]
        if SERVICE_NAME in hosts:
            lines += ['Login:%d' % LOGIN, 'Password:' + hashlib.md5(PASSWORD.encode()).hexdigest()]
            if service_authority:
                lines.append('ServiceCertificate:' + service_authority)
        decrypt = DECRYPT_OPTION in options.split('\n')
        # The mode is turned on by the form, which makes the authority; an options file that says on
        # without one leaves decryption off.
        lines += [line for line in options.split('\n') if line and line != DECRYPT_OPTION]
        with open(os.path.join(self.dir, 'QuorvelClient.ini'), 'w', newline='') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        self.proc = with_hosts(['./QuorvelClient'], hosts, authority, self.dir)
        wait_port('127.0.0.1', self.port, self.proc)
        self.pid = self.proc.pid
        if decrypt:
            settings_form(self.settings_port, {'idHttpsSaving': '1'})
            self._wait_decrypting(next(n for n in hosts if n != SERVICE_NAME))

    def _wait_decrypting(self, host):
        """Until a page of host through the client passes a check against the client's authority
        (the watchdog has its TLS link to the service)."""
        ours = os.path.join(self.dir, DECRYPT_AUTHORITY)
        for _ in range(300):
            run = subprocess.run(['curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '5', '-x',
                                  'http://127.0.0.1:%d' % self.port, '--cacert', ours, 'https://%s/' % host],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if run.stdout.strip() not in ('', '000'):
                return
            time.sleep(0.1)
        raise SystemExit('the client in %s does not decrypt %s' % (self.dir, host))

    def options(self):
        with open(os.path.join(self.dir, 'QuorvelClient.ini'), newline='') as f:
            return dict(line.split(':', 1) for line in f.read().split('\r\n') if ':' in line)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Rig:
    """The programs built, a work folder (made, or the one given), the documentation site (or another
    root) on site_ip and the service with the benchmark's account on service_port; clients started
    with client(). close() (or the end of a with block) stops them all, last first, and removes the
    folder it made."""

    def __init__(self, site_ip, workers=0, root=docs_site.DOCS, service_port=SERVICE_PORT, work=None,
                 service_tls_port=SERVICE_TLS_PORT):
        self.bin = build()
        self.made = work is None
        self.work = work or tempfile.mkdtemp(prefix='qv-bench-')
        os.chmod(self.work, 0o755)  # nginx's workers read the site's files
        self.stops = []
        try:
            self.site = Site(self.work, site_ip, root, workers)
            self.stops.append(self.site.stop)
            self.service = Service(self.bin, self.work, service_port, self.site.authority, tls_port=service_tls_port)
            self.stops.append(self.service.stop)
        except BaseException:
            self.close()
            raise

    def client(self, name, hosts, options=''):
        c = Client(self.bin, self.work, name, hosts, self.site.authority, options,
                   service_authority=self.service.authority)
        self.stops.append(c.stop)
        return c

    def close(self):
        for stop in reversed(self.stops):
            stop()
        self.stops = []
        if self.made:
            shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _socket_inode(ip, port):
    """The inode of the TCP socket whose own address is ip:port (from /proc/net/tcp), or None."""
    want = '%s:%04X' % (socket.inet_aton(ip)[::-1].hex().upper(), port)
    with open('/proc/net/tcp') as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want:
                return fields[9]
    return None


def _held_by(pid, inode):
    fd_dir = '/proc/%d/fd' % pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == 'socket:[%s]' % inode:
                return True
        except OSError:
            pass
    return False


class Relays:
    """Relays counted together."""

    def __init__(self, *relays):
        self.relays = relays

    def bytes(self):
        return sum(r.bytes() for r in self.relays)


class Relay:
    """Listens on listen_ip:listen_port and relays each connection to target, counting the bytes
    each way; with `owner`, only connections that the process of that pid opened are counted (the
    service's own connections to a site pass uncounted)."""

    def __init__(self, listen_ip, listen_port, target_ip, target_port, owner=None):
        self.target, self.owner = (target_ip, target_port), owner
        self.up = self.down = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((listen_ip, listen_port))
        self.sock.listen(256)
        threading.Thread(target=self._accept, daemon=True).start()

    def bytes(self):
        with self.lock:
            return self.up + self.down

    def _accept(self):
        while True:
            try:
                a, peer = self.sock.accept()
            except OSError:
                return
            counted = self.owner is None or _held_by(self.owner, _socket_inode(*peer) or '-')
            try:
                b = socket.create_connection(self.target, timeout=10)
            except OSError:
                a.close()
                continue
            for s in (a, b):
                s.settimeout(120)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            ends = []  # the pump that ends second closes both
            threading.Thread(target=self._pump, args=(a, b, 'up' if counted else None, ends), daemon=True).start()
            threading.Thread(target=self._pump, args=(b, a, 'down' if counted else None, ends), daemon=True).start()

    def _pump(self, src, dst, way, ends):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if way:
                    with self.lock:
                        setattr(self, way, getattr(self, way) + len(data))
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)  # a half-close passes on
        except OSError:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        with self.lock:
            ends.append(way)
            last = len(ends) == 2
        if last:
            src.close()
            dst.close()

    def stop(self):
        self.sock.close()


if __name__ == '__main__':
    if sys.argv[1:] == ['build']:
        print(build())
    else:
        sys.exit(__doc__)
