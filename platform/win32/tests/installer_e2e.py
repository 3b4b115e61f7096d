#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install into the user's programs folder with the
Start-menu and log-on entries, a start of the installed program, a silent upgrade over the running
program that ends it and keeps its options, and a silent uninstall over the running program that
ends it and removes everything but the options file.

Needs DISPLAY and WINEPREFIX from tests/support/wine-ctest.sh, and curl.

    installer_e2e.py --installer SETUP_EXE [--wine WINE]
"""
import argparse
import os
import subprocess
import sys
import time

from e2e_common import check, failures, free_port, stop_through_the_settings_page


def wait_for(condition, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installer", required=True)
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    a = ap.parse_args()
    wine = a.wine

    def run(*args, **kw):
        return subprocess.run([wine, *args], capture_output=True, text=True, errors="replace", **kw)

    def unix_path(windows_path):
        return run("winepath", "-u", windows_path).stdout.strip()

    local = run("cmd", "/c", "echo %LOCALAPPDATA%").stdout.strip()
    appdata = run("cmd", "/c", "echo %APPDATA%").stdout.strip()
    inst_win = local + "\\Programs\\Quorvel Client"
    inst = unix_path(inst_win)
    programs = os.path.join(unix_path(appdata), "Microsoft", "Windows", "Start Menu", "Programs")
    menu = os.path.join(programs, "Quorvel Client")
    # Windows names are case-blind; the prefix's folder may be "StartUp".
    startup_dir = next((os.path.join(programs, d) for d in os.listdir(programs) if d.lower() == "startup"),
                       os.path.join(programs, "Startup")) if os.path.isdir(programs) else ""
    startup = os.path.join(startup_dir, "Quorvel Client.lnk")
    check(bool(inst) and bool(local), f"the user's programs folder is {inst_win}")

    # A fresh start: an earlier run's folder goes.
    subprocess.run(["rm", "-rf", inst, menu, startup])

    r = run(a.installer, "/S")
    check(r.returncode == 0, f"the silent install ends with status 0 (got {r.returncode})")
    for name in ("QuorvelClient.exe", "qvlogger.exe", "Uninstall.exe", "share/ClientHtmlGUI.htm",
                 "share/elefant256.jpg"):
        check(os.path.isfile(os.path.join(inst, name)), f"installed: {name}")
    check(os.path.isfile(os.path.join(menu, "Quorvel Client.lnk")), "the Start-menu entry exists")
    check(os.path.isfile(startup), "the program starts at log-on (a shortcut in the user's Startup folder)")
    link = open(startup, "rb").read() if os.path.isfile(startup) else b""
    check("Programs\\Quorvel Client".encode("utf-16-le") in link or b"Programs\\Quorvel Client" in link,
          "the log-on shortcut names the installed program")

    # The installed program as its shortcuts start it, in its folder; on ports of its own, since
    # other test runs on this machine may use the built-in ones.
    settings_port = free_port()
    with open(os.path.join(inst, "QuorvelClient.ini"), "wb") as f:
        f.write(b"Port:%d\r\nSettingsPort:%d\r\n" % (free_port(), settings_port))

    def start_client():
        return subprocess.Popen([wine, inst_win + "\\QuorvelClient.exe"], cwd=inst,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def settings_page():
        r = subprocess.run(["curl", "-s", "-m", "5", f"http://127.0.0.1:{settings_port}/"], capture_output=True)
        return r.returncode == 0 and b"charset=windows-1251" in r.stdout

    def ended(client, seconds):
        try:
            return client.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def options():
        path = os.path.join(inst, "QuorvelClient.ini")
        return open(path, "rb").read() if os.path.isfile(path) else b""

    # An upgrade over the running program: the installer ends it through its tray window, replaces
    # its files and keeps its options.
    client = start_client()
    try:
        check(wait_for(settings_page, 60), "the installed program serves its settings page")
        check(os.path.isfile(os.path.join(inst, "QuorvelClient.ini")), "it writes its options file beside itself")
        r = run(a.installer, "/S")
        check(r.returncode == 0, f"the upgrade over the running program ends with status 0 (got {r.returncode})")
        status = ended(client, 30)
        check(status == 0, f"the upgrade ended the running program with status 0 (got {status})")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    check(b"SettingsPort:%d\r\n" % settings_port in options(), "the upgrade kept the options file")
    for name in ("QuorvelClient.exe", "qvlogger.exe", "Uninstall.exe"):
        check(os.path.isfile(os.path.join(inst, name)), f"after the upgrade: {name}")

    client = start_client()
    try:
        check(wait_for(settings_page, 60), "the upgraded program serves its settings page")
        stop_through_the_settings_page(settings_port)
        status = ended(client, 30)
        check(status == 0, f"the installed program ends with status 0 on the stop address (got {status})")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    check(os.path.isfile(os.path.join(inst, "qvlogger.log")), "its log lies beside it")

    # The files of a local authority that HTTPS saving made (foundation/authority_files.h): the
    # uninstaller hands the thumbprint to certutil and removes them all.
    authority = ("QuorvelClientCA.crt", "QuorvelClientCA.key", "QuorvelClientCA.thumbprint")
    contents = (b"-----BEGIN CERTIFICATE-----\n", b"sealed", b"0123456789ABCDEF" * 2 + b"01234567")
    for name, content in zip(authority, contents):
        with open(os.path.join(inst, name), "wb") as f:
            f.write(content)

    # The uninstaller, with the program running: it ends the program, then removes its files. It
    # copies itself away and returns at once; its copy does the work.
    client = start_client()
    try:
        check(wait_for(settings_page, 60), "the program runs again before the uninstall")
        r = run(inst_win + "\\Uninstall.exe", "/S")
        check(r.returncode == 0, f"the silent uninstall starts (status {r.returncode})")
        status = ended(client, 60)
        check(status == 0, f"the uninstaller ended the running program with status 0 (got {status})")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    gone = lambda: not os.path.exists(os.path.join(inst, "Uninstall.exe"))
    check(wait_for(gone, 60), "the uninstaller has run")
    for name in ("QuorvelClient.exe", "qvlogger.exe", "share", "qvlogger.log") + authority:
        check(not os.path.exists(os.path.join(inst, name)), f"removed: {name}")
    check(os.path.isfile(os.path.join(inst, "QuorvelClient.ini")), "the options file is kept")
    check(not os.path.exists(menu), "the Start-menu entry is removed")
    check(not os.path.exists(startup), "the log-on entry is removed")
    subprocess.run(["rm", "-rf", inst])


if __name__ == "__main__":
    main()
    print(f"installer: {len(failures)} failed")
    sys.exit(1 if failures else 0)
