#!/usr/bin/python3
"""A throwaway RFC 3161 time-stamping authority for the signing test: answers
each POSTed time-stamp query with `openssl ts -reply`, signed by the given
key and certificate.  Prints its port, then serves until killed.

Usage: tsa_server.py DIRECTORY   (holding tsa.key, tsa.pem, ca.pem, tsa.cnf)"""
import http.server
import os
import subprocess
import sys
import tempfile

directory = sys.argv[1]


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "query"), "wb") as out:
                out.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(directory, "tsa.cnf"),
                 "-queryfile", os.path.join(work, "query"), "-inkey", os.path.join(directory, "tsa.key"),
                 "-signer", os.path.join(directory, "tsa.pem"), "-chain", os.path.join(directory, "ca.pem"),
                 "-out", os.path.join(work, "reply")], capture_output=True)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode(errors="replace")[:200])
                return
            with open(os.path.join(work, "reply"), "rb") as reply:
                body = reply.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
print(server.server_address[1], flush=True)
server.serve_forever()
