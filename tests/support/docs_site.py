#!/usr/bin/env python3
"""A documentation web site as real sites serve one, for the browser tests and the benchmarks:
Debian's nginx on IP, port 80 (plain HTTP) and port 443 (TLS, HTTP/2 offered), gzip on, serving 30
pages of Python's documentation (python3.11-doc) with their style sheets, scripts and pictures, for
the host name docs.test, with a certificate signed by a throwaway authority made here.

    docs_site.py FOLDER IP [--root DIR] [--workers N]

writes into FOLDER:
    ca.pem            the throwaway authority that signed the site's certificate (trust this one)
    site.pem          the site's certificate (docs.test and its subdomains) and site.key, its key
    hosts             a hosts file that names docs.test at IP, for a program that resolves names
    pages.txt         the 30 pages, one URL path a line (with --root: none)
    nginx.conf        for `nginx -p FOLDER -c FOLDER/nginx.conf`, which stays in the foreground;
                      with --workers 0 (the default) one process that ends on SIGTERM or SIGKILL
and ends; the caller starts nginx and stops it by its pid. Nothing here reaches past loopback.
"""
import argparse
import os
import subprocess
import sys

HOST = 'docs.test'
DOCS = '/usr/share/doc/python3.11/html'
# Every page of Python's documentation that has pictures of its own (_images/), then pages of each
# part of it, small to large (13 kB to 750 kB). Each page also takes 2 style sheets, 10 scripts and
# the logo.
PAGES = [
    'library/hashlib.html', 'library/pathlib.html', 'library/turtle.html', 'library/tkinter.messagebox.html',
    'howto/logging.html', 'using/windows.html',
    'index.html', 'tutorial/index.html', 'tutorial/introduction.html', 'tutorial/controlflow.html',
    'tutorial/datastructures.html', 'tutorial/classes.html', 'library/index.html', 'library/functions.html',
    'library/stdtypes.html', 'library/os.html', 'library/re.html', 'library/json.html', 'library/asyncio-task.html',
    'library/collections.html', 'library/itertools.html', 'library/datetime.html', 'library/sqlite3.html',
    'reference/index.html', 'reference/datamodel.html', 'reference/expressions.html', 'howto/regex.html',
    'howto/sorting.html', 'faq/programming.html', 'glossary.html',
]

NGINX_CONF = '''daemon off;
master_process %(master)s;
worker_processes %(workers)d;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log error;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path %(dir)s/ngx-body; proxy_temp_path %(dir)s/ngx-proxy; fastcgi_temp_path %(dir)s/ngx-fcgi;
  uwsgi_temp_path %(dir)s/ngx-uwsgi; scgi_temp_path %(dir)s/ngx-scgi;
  sendfile on;
  keepalive_timeout 30;
  # As sites answer browsers: text gzipped (nginx always gzips text/html once gzip is on).
  gzip on; gzip_comp_level 6; gzip_vary on; gzip_proxied any; gzip_min_length 256;
  gzip_types text/css application/javascript text/javascript application/json image/svg+xml text/xml
             application/xml;
  server {
    listen %(ip)s:80;
    listen %(ip)s:443 ssl http2;
    server_name %(host)s *.%(host)s;
    ssl_certificate %(dir)s/site.pem;
    ssl_certificate_key %(dir)s/site.key;
    root %(root)s;
  }
}
'''


def openssl(*args):
    subprocess.run(['openssl', *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder):
    """An authority (CA:TRUE, P-256, two days) and a site certificate for docs.test that it signed."""
    ca_key, ca = os.path.join(folder, 'ca.key'), os.path.join(folder, 'ca.pem')
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
            '-subj', '/O=QuorvelClient tests/CN=Throwaway test authority', '-keyout', ca_key, '-out', ca,
            '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    key, csr, cert = (os.path.join(folder, n) for n in ('site.key', 'site.csr', 'site.pem'))
    openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=' + HOST,
            '-keyout', key, '-out', csr)
    ext = os.path.join(folder, 'site.ext')
    with open(ext, 'w') as f:
        f.write('basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
                'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s,DNS:*.%s\n' % (HOST, HOST))
    openssl('x509', '-req', '-in', csr, '-CA', ca, '-CAkey', ca_key, '-CAcreateserial', '-days', '2',
            '-sha256', '-extfile', ext, '-out', cert)


def prepare(folder, ip, root=DOCS, workers=0):
    pages = PAGES if root == DOCS else []
    missing = [p for p in pages if not os.path.isfile(os.path.join(root, p))]
    if missing:
        raise SystemExit('docs_site.py: %s lacks %s (apt-get install python3.11-doc)' % (root, ', '.join(missing)))
    os.makedirs(folder, exist_ok=True)
    make_certificates(folder)
    with open(os.path.join(folder, 'hosts'), 'w') as f:
        f.write('127.0.0.1 localhost\n%s %s\n' % (ip, HOST))
    with open(os.path.join(folder, 'pages.txt'), 'w') as f:
        f.write(''.join('/%s\n' % p for p in pages))
    with open(os.path.join(folder, 'nginx.conf'), 'w') as f:
        f.write(NGINX_CONF % {'dir': folder, 'ip': ip, 'host': HOST, 'root': root,
                              'master': 'on' if workers else 'off', 'workers': max(workers, 1)})


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('folder')
    ap.add_argument('ip')
    ap.add_argument('--root', default=DOCS, help='the folder served (the pages must be in it)')
    ap.add_argument('--workers', type=int, default=0, help='nginx worker processes (0: one process, no master)')
    a = ap.parse_args()
    try:
        prepare(os.path.abspath(a.folder), a.ip, a.root, a.workers)
    except subprocess.CalledProcessError as e:
        sys.exit('docs_site.py: %s failed: %s' % (' '.join(e.cmd[:2]), e.stderr.decode(errors='replace').strip()))


if __name__ == '__main__':
    main()
