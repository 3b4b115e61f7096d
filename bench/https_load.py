#!/usr/bin/python3
"""HTTPS through the client, tunnelled and decrypted (bench/run.sh runs this; it runs alone too):

  - pages per second and the client's CPU time per request for the 30 pages of the browser tests'
    documentation site (nginx with TLS and gzip, tests/support/docs_site.py), fetched by curl as a
    browser would (HTTP/1.1, gzip asked for, the connections kept and used again), CONNECTIONS at
    once, ROUNDS rounds, with the direct fetch beside them;
  - the time of the first request to a host the client has not seen (where it decrypts, the
    host's certificate is made then) and of a later one (a new connection; the certificate cached),
    over HOSTS host names.

The decrypted variant turns the client's HTTPS saving on (bench/harness.py); it is skipped, with
the reason, where that cannot be done. Only loopback is used; everything ends with the script.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SITE_IP = '127.0.%s.1' % os.environ.get('BENCH_NET', '46')  # BENCH_NET: another run may hold it
HOST = harness.docs_site.HOST
ROUNDS = int(os.environ.get('ROUNDS', '3'))
CONNECTIONS = int(os.environ.get('CONNECTIONS', '20'))
REPEAT = int(os.environ.get('REPEAT', '40'))  # each page this many times a round
HOSTS = int(os.environ.get('HOSTS', '20'))


def curl(args):
    run = subprocess.run(['curl', '-sS', '--http1.1', '--compressed', '--max-time', '60'] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
    for line in sorted(set(line for line in run.stderr.split('\n') if line.startswith('curl:'))):
        print('warning: ' + line, file=sys.stderr)
    return run.stdout


def pages_per_second(urls, proxy, authority, pid, work):
    """(pages/s, CPU microseconds per request of pid or None) for one run of curl over urls."""
    config = os.path.join(work, 'urls.curl')
    with open(config, 'w') as f:
        f.write(''.join('url = "%s"\noutput = "/dev/null"\n' % u for u in urls))
    before = harness.cpu_seconds(pid) if pid else 0
    started = time.monotonic()
    out = curl(['--parallel', '--parallel-max', str(CONNECTIONS), '--cacert', authority, '-w', '%{http_code}\\n',
                '-K', config] + (['-x', 'http://127.0.0.1:%d' % proxy] if proxy else
                                 ['--resolve', '%s:443:%s' % (HOST, SITE_IP)]))
    elapsed = time.monotonic() - started
    ok = out.split().count('200')
    if ok != len(urls):
        print('warning: %d of %d requests answered 200' % (ok, len(urls)), file=sys.stderr)
    cpu = (harness.cpu_seconds(pid) - before) * 1e6 / ok if pid and ok else None
    return ok / elapsed, cpu


def first_and_later(proxy, authority, hosts):
    """Median seconds of the first request to each host, and of the next one to it."""
    first, later = [], []
    for h in hosts:
        for times in (first, later):
            out = curl(['-x', 'http://127.0.0.1:%d' % proxy, '--cacert', authority, '-o', '/dev/null',
                        '-w', '%{http_code} %{time_total}', 'https://%s/index.html' % h]).split()
            if out and out[0] == '200':
                times.append(float(out[1]))
            else:
                print('warning: %s answered %s' % (h, out), file=sys.stderr)
    return statistics.median(first), statistics.median(later)


def main():
    with harness.Rig(SITE_IP, workers=4) as rig:
        extra = ['h%d.%s' % (i, HOST) for i in range(HOSTS)]
        names = dict({n: SITE_IP for n in [HOST] + extra}, **{harness.SERVICE_NAME: '127.0.0.1'})
        variants = [('tunnelled', '', None)]
        why = harness.decrypt_unavailable()
        if not why:
            variants.append(('decrypted', harness.DECRYPT_OPTION, harness.DECRYPT_AUTHORITY))
        clients = {}
        for name, options, authority in variants:
            c = rig.client('client-' + name, names, options)
            clients[name] = (c, os.path.join(c.dir, authority) if authority else rig.site.authority)
        time.sleep(1)  # the watchdogs' links: the clients are on line
        urls = ['https://%s%s' % (HOST, p) for p in rig.site.pages()] * REPEAT
        # The same pages over plain HTTP through the service, beside them: what the service's route
        # itself costs the client, with no TLS of the browser's to undo.
        plain = ['http://%s%s' % (HOST, p) for p in rig.site.pages()] * REPEAT
        results = {}
        for _ in range(ROUNDS):
            results.setdefault('direct', []).append(pages_per_second(urls, None, rig.site.authority, None, rig.work))
            for name, (c, authority) in clients.items():
                results.setdefault(name, []).append(pages_per_second(urls, c.port, authority, c.pid, rig.work))
            c = clients['tunnelled'][0]
            results.setdefault('HTTP via service', []).append(
                pages_per_second(plain, c.port, rig.site.authority, c.pid, rig.work))
        hosts = {name: first_and_later(c.port, authority, extra) for name, (c, authority) in clients.items()}

    print('HTTPS pages through the client (%d pages of the documentation site, %d requests a round, %d at once, '
          'HTTP/1.1 and gzip; medians of %d rounds)' % (len(urls) // REPEAT, len(urls), CONNECTIONS, ROUNDS))
    for name, runs in results.items():
        rate = statistics.median(r[0] for r in runs)
        cpu = [r[1] for r in runs if r[1] is not None]
        print('  %-16s %8.0f pages/s%s' % (name, rate, '   %8.0f us CPU/request' % statistics.median(cpu) if cpu else ''))
    if why:
        print('  decrypted: skipped, ' + why)
    print('First request to a host against a later one (a new connection each; medians over %d hosts)' % HOSTS)
    for name, (first, later) in hosts.items():
        print('  %-10s first %.1f ms, later %.1f ms, extra %.1f ms' % (name, first * 1e3, later * 1e3,
                                                                    (first - later) * 1e3))
    if why:
        print('  decrypted: skipped, ' + why)


if __name__ == '__main__':
    main()
