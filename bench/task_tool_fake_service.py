#!/usr/bin/env python3
"""A minimal orchestration service for timing corvane-task runs: every task
job runs for RUNNING_READS reads of its job document, then finishes. Prints
the port it listens on, then serves until killed."""

import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, RUNNING_READS = sys.argv[1], sys.argv[2], int(sys.argv[3])
API = "/quorvant/v1"
reads = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, document):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        job = len(reads) + 1
        reads[job] = 0
        self.answer(202, {"job": {"id": "%s%s/jobs/%d" % (self.base(), API, job)}})

    def do_GET(self):
        parts = self.path.split("?")[0][len(API) + 1:].split("/")
        job = int(parts[1])
        url = "%s%s/jobs/%d" % (self.base(), API, job)
        if len(parts) == 3 and parts[2] == "events":
            self.answer(200, {"items": [], "next-events": {"id": url + "/events"}})
        elif len(parts) == 3:
            self.answer(200, {"items": [{"name": "web1", "state": "finished"}]})
        else:
            reads[job] += 1
            state = "running" if reads[job] <= RUNNING_READS else "finished"
            self.answer(200, {"name": str(job), "node_count": 1, "command": "task",
                              "options": {}, "owner": {"login": "bench"},
                              "status": [{"state": state, "enter_time": "2026-05-01T10:00:00Z"}]})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
