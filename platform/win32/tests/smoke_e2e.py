#!/usr/bin/env python3
"""The Windows client end to end under Wine, driven from the Linux side.

QuorvelClient.exe runs in a fresh folder with share/ and qvlogger.exe, as a user would run it. The
test checks that it writes its options file, fetches a page of a web site on the Linux side for
curl through its proxy port, serves its settings page, puts its icon in Wine's notification area
(a screenshot of the display is kept in the output folder), ends with status 0 on the stop address
and leaves a log with the start-up, request and shutdown lines.

Needs DISPLAY and WINEPREFIX from tests/support/wine-ctest.sh, curl, xwininfo and ImageMagick.

    smoke_e2e.py --bin BIN_DIR --out OUT_DIR [--wine WINE]
"""
import argparse
import http.server
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

PAGE = ("<html><body>" + "Linux-side page. " * 400 + "</body></html>").encode()
from e2e_common import check, failures, free_port, port_free, stop_through_the_settings_page


def wait_connectable(port, seconds, process):
    end = time.time() + seconds
    while time.time() < end:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def curl(*args):
    r = subprocess.run(["curl", "-s", "-m", "20", *args], capture_output=True)
    return r.returncode, r.stdout


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/page.html":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def tray_window():
    """Geometry (w, h, x, y) of Wine's notification-area window when it is shown, else None."""
    r = subprocess.run(["xwininfo", "-name", "Wine System Tray"], capture_output=True, text=True)
    if r.returncode != 0 or "IsViewable" not in r.stdout:
        return None
    fields = dict(line.strip().split(":", 1) for line in r.stdout.splitlines() if ":" in line)
    def num(key):
        return int(fields[key].strip())
    return num("Width"), num("Height"), num("Absolute upper-left X"), num("Absolute upper-left Y")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    a = ap.parse_args()

    app = os.path.join(a.out, "QuorvelClient")
    shutil.rmtree(a.out, ignore_errors=True)
    os.makedirs(app)
    for name in ("QuorvelClient.exe", "qvlogger.exe"):
        shutil.copy2(os.path.join(a.bin, name), app)
    shutil.copytree(os.path.join(a.bin, "share"), os.path.join(app, "share"))

    # The built-in ports when they are free; other programs on this machine may hold them, and then
    # an options file moves the client to ports of its own.
    if port_free(4321) and port_free(3344):
        port, settings_port = 4321, 3344
        print("using the built-in ports 4321 and 3344 (no options file)")
    else:
        port, settings_port = free_port(), free_port()
        with open(os.path.join(app, "QuorvelClient.ini"), "wb") as f:
            f.write(b"Port:%d\r\nSettingsPort:%d\r\n" % (port, settings_port))
        print(f"4321 or 3344 is taken here: using {port} and {settings_port}")

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    site_port = site.server_address[1]

    out = open(os.path.join(a.out, "client-output.txt"), "wb")
    client = subprocess.Popen([a.wine, "QuorvelClient.exe"], cwd=app, stdout=out, stderr=subprocess.STDOUT)
    try:
        if not check(wait_connectable(port, 60, client), f"the proxy port {port} accepts connections"):
            return
        ini = open(os.path.join(app, "QuorvelClient.ini"), "rb").read()
        check(b"Port:%d\r\n" % port in ini and b"SettingsPort:%d\r\n" % settings_port in ini,
              "the options file holds the ports")

        rc, body = curl("-x", f"127.0.0.1:{port}", f"http://127.0.0.1:{site_port}/page.html")
        check(rc == 0 and body == PAGE, f"curl gets the Linux-side page through the proxy ({len(body)} bytes)")

        check(wait_connectable(settings_port, 20, client), "the settings port accepts connections")
        rc, body = curl(f"http://127.0.0.1:{settings_port}/")
        check(rc == 0 and b"charset=windows-1251" in body and b"</html>" in body.lower(),
              "the settings page is served")

        geometry = None
        end = time.time() + 20
        while geometry is None and time.time() < end:
            geometry = tray_window()
            if geometry is None:
                time.sleep(0.2)
        check(geometry is not None, "Wine's notification area is shown with the icon")
        time.sleep(1)  # the balloon
        shot = os.path.join(a.out, "screen.png")
        # On a busy machine the area can be mapped a while before the icon is painted in it.
        spread = 0.0
        end = time.time() + 15
        while True:
            subprocess.run(["/usr/bin/import", "-window", "root", shot], check=False)
            if not (geometry and os.path.exists(shot)):
                break
            w, h, x, y = geometry
            r = subprocess.run(["/usr/bin/convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                                "-format", "%[fx:standard_deviation]", "info:"],
                               capture_output=True, text=True)
            spread = float(r.stdout.strip() or 0)
            if spread > 0.01 or time.time() > end:
                break
            time.sleep(0.5)
        check(os.path.exists(shot), f"screenshot saved: {shot}")
        if geometry and os.path.exists(shot):
            check(spread > 0.01, f"the notification area shows a picture (spread {spread:.3f})")

        check(stop_through_the_settings_page(settings_port), "the stop address, confirmed, answers")
        try:
            status = client.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"the client ends with status 0 (got {status})")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        site.shutdown()
        out.close()

    log = open(os.path.join(app, "qvlogger.log"), "rb").read().decode("cp1251")
    messages = [line.split(" : ", 1)[1] for line in log.splitlines() if " : " in line]
    def in_order(expected):
        at = 0
        for message in messages:
            if at < len(expected) and message == expected[at]:
                at += 1
        return at == len(expected), (expected[at] if at < len(expected) else None)

    # The main thread's start-up, in order; the threads' lines interleave with it.
    ok, missing = in_order(["int main()", "Quorvel Client started", "int ProgramInit()", f"Port={port}",
                            "RET int ProgramInit()", "void GetRouteTable(void)", "carg=1"])
    check(ok, f"the log has the start-up lines in order (missing from: {missing!r})")
    for thread in (["void ThreadWinSysTray(void)", "Run the messageloop"],
                   ["void processRequest(IN PVOID lpSocket)", "RET void processRequest(IN PVOID lpSocket)",
                    "int ProgramDeinit()", "RET int ProgramDeinit()"]):
        ok, missing = in_order(thread)
        check(ok, f"the log has {thread[0]!r} and what follows it (missing from: {missing!r})")
    check(not any("Error" in m for m in messages), "the log reports no error")


if __name__ == "__main__":
    main()
    print(f"smoke: {len(failures)} failed")
    sys.exit(1 if failures else 0)
