#!/usr/bin/python3
"""Driver of bench/page_load.sh (see there)."""
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SITE_IP = '127.0.45.1'
HOST = harness.docs_site.HOST


def tinyproxy(work, hosts, authority):
    port = harness.free_port()
    folder = os.path.join(work, 'tinyproxy')
    os.makedirs(folder)
    conf = os.path.join(folder, 'tinyproxy.conf')
    with open(conf, 'w') as f:
        f.write('Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nAllow 127.0.0.1\nLogLevel Critical\n' % port)
    proc = harness.with_hosts(['tinyproxy', '-d', '-c', conf], hosts, authority, folder)
    harness.wait_port('127.0.0.1', port, proc)
    return proc, port


def main():
    rounds = os.environ.get('ROUNDS', '3')
    with harness.Rig(SITE_IP, workers=2) as rig:
        names = {HOST: SITE_IP}
        # The client as a user has it, its service on line; and one that finds no service and so
        # takes every page from the site itself.
        online = rig.client('client', dict(names, **{harness.SERVICE_NAME: '127.0.0.1'}))
        offline = rig.client('client-direct', names)
        tiny, tiny_port = tinyproxy(rig.work, names, rig.site.authority)
        rig.stops.append(tiny.terminate)
        http, https = 'http://' + HOST, 'https://' + HOST
        targets = [('HTTP direct', http, None), ('HTTP tinyproxy', http, tiny_port),
                   ('HTTP client (direct route)', http, offline.port), ('HTTP client + service', http, online.port),
                   ('HTTPS direct', https, None), ('HTTPS tinyproxy (tunnel)', https, tiny_port),
                   ('HTTPS client (tunnel)', https, online.port)]
        trust = [rig.site.authority]
        why = harness.decrypt_unavailable()
        if not why:
            decrypting = rig.client('client-decrypting', dict(names, **{harness.SERVICE_NAME: '127.0.0.1'}),
                                    harness.DECRYPT_OPTION)
            targets.append(('HTTPS client + service (decrypted)', https, decrypting.port))
            trust.append(os.path.join(decrypting.dir, harness.DECRYPT_AUTHORITY))
        cmd = ['node', os.path.join(harness.ROOT, 'bench', 'page_load.mjs'), '--pages',
               os.path.join(rig.site.folder, 'pages.txt'), '--map', SITE_IP, '--rounds', rounds]
        for t in trust:
            cmd += ['--trust', t]
        for name, origin, port in targets:
            cmd += ['--target', '%s=%s%s' % (name, origin, '@%d' % port if port else '')]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
        loads = [json.loads(line) for line in run.stdout.split('\n') if line.startswith('{')]
        stats = online.options()

    pages = sorted({r['path'] for r in loads})
    # Per page, the median of its rounds; then the median over the pages.
    per_page = {name: {p: statistics.median([r['ms'] for r in loads if r['target'] == name and r['path'] == p] or
                                            [float('nan')]) for p in pages} for name, _, _ in targets}
    print('Chromium (headless, an empty cache each load), %d pages of Python\'s documentation with their style sheets, '
          'scripts and pictures from nginx (gzip on; HTTPS with HTTP/2 offered), %s rounds; time from the start of '
          'the navigation to the end of the load event, the median of each page\'s rounds' % (len(pages), rounds))
    print('%-36s %12s %12s %14s' % ('', 'median ms', 'of direct', 'page ratios'))
    for name, origin, _ in targets:
        base = 'HTTP direct' if origin.startswith('http:') else 'HTTPS direct'
        ms = statistics.median(per_page[name].values())
        ratios = [per_page[name][p] / per_page[base][p] for p in pages]
        print('%-36s %12.0f %11.2fx %13.2fx' % (name, ms, ms / statistics.median(per_page[base].values()),
                                              statistics.median(ratios)))
    if why:
        print('HTTPS client + service (decrypted): skipped, ' + why)
    print('(of direct: the median page time over the median direct one; page ratios: the median over the pages of '
          'each page\'s time over its time direct)')
    print('statistics of the client with its service: TotalTraffic %s, CompressTraffic %s bytes' % (
        stats.get('TotalTraffic'), stats.get('CompressTraffic')))
    if run.returncode:
        sys.exit('some loads failed (see above)')


if __name__ == '__main__':
    main()
