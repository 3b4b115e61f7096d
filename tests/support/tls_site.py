#!/usr/bin/env python3
"""An HTTPS site for tests: a throwaway certificate for localhost and 127.0.0.1, made with openssl
in the given folder, and GET /bytes/N answered with N bytes of a repeating pattern.

    tls_site.py FOLDER IP     writes FOLDER/cert.pem, then FOLDER/port once it listens
"""
import http.server
import os
import socketserver
import ssl
import subprocess
import sys

PATTERN = bytes(range(256)) * 256


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if not self.path.startswith("/bytes/"):
            self.send_error(404)
            return
        size = int(self.path[len("/bytes/"):])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        while size > 0:
            piece = PATTERN[: min(size, len(PATTERN))]
            self.wfile.write(piece)
            size -= len(piece)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    folder, ip = sys.argv[1], sys.argv[2]
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:" + ip],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = Server((ip, 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


main()
