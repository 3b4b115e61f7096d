"""What the end-to-end tests under Wine share: the list of failed checks, free ports, and ending the
client through its stop address."""
import re
import socket
import subprocess

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def port_free(port):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop_through_the_settings_page(settings_port):
    """Opens the stop address, which asks, and presses its button as the page would: the form posts
    the page's token from the page's own origin. True when the program answered that it ends."""
    base = f"http://127.0.0.1:{settings_port}"
    ask = subprocess.run(["curl", "-s", "-m", "10", base + "/stop"], capture_output=True)
    found = re.search(rb'name="idFormToken" value="([0-9a-f]+)"', ask.stdout)
    if not check(ask.returncode == 0 and found is not None, "the stop address asks for confirmation"):
        return False
    done = subprocess.run(["curl", "-s", "-m", "10", "-H", "Origin: " + base, "-H", f"Referer: {base}/stop",
                           "--data", b"idFormToken=" + found.group(1), base + "/stop"], capture_output=True)
    return done.returncode == 0 and "завершена".encode("cp1251") in done.stdout
