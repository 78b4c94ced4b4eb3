"""HTTPS (or plain HTTP) test server on 127.0.0.1 for the download and update tests.

Usage: https_server.py CONTROL_DIR [CERT KEY]
Writes its port into CONTROL_DIR/port once it listens. Every GET is appended to CONTROL_DIR/requests.log
as one JSON line {"target", "agent"}, and its path to CONTROL_DIR/answered.log once the status line and
headers have gone out. The reply comes from CONTROL_DIR/replies.json,
read at each request: an object keyed by path (without query), with "*" for any
other path. A reply holds:
  status       status code (default 200)
  body         text of the body (UTF-8), or
  body_size    a body of that many bytes of a fixed pattern
  no_length    true: no Content-Length; the end of the body is the connection close
  claim_length a Content-Length larger than the body: the connection drops early
  location     Location header (for redirects)
  stall_after  bytes sent before a pause of stall_seconds, or before a hold
  stall_seconds
  hold         instead of the pause: the rest waits until the file CONTROL_DIR/<hold> exists;
               a client that goes away meanwhile is noted by its path in CONTROL_DIR/left.log
  hang_seconds a pause before anything is sent, the status line included
"""
import http.server
import json
import os
import select
import ssl
import sys
import threading
import time

CONTROL = sys.argv[1]


def pattern(size):
    block = bytes(range(256))
    return (block * (size // 256 + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(CONTROL, "requests.log"), "a") as log:
            log.write(json.dumps({"target": self.path,
                                  "agent": self.headers.get("User-Agent", "")}) + "\n")
        try:
            with open(os.path.join(CONTROL, "replies.json")) as f:
                replies = json.load(f)
        except FileNotFoundError:
            replies = {}
        path = self.path.split("?", 1)[0]
        reply = replies.get(path, replies.get("*", {}))
        if "hang_seconds" in reply:
            time.sleep(reply["hang_seconds"])
        if "body_size" in reply:
            body = pattern(reply["body_size"])
        else:
            body = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "text/plain")
        if not reply.get("no_length"):
            self.send_header("Content-Length", str(reply.get("claim_length", len(body))))
        if "location" in reply:
            self.send_header("Location", reply["location"])
        self.end_headers()
        with open(os.path.join(CONTROL, "answered.log"), "a") as log:
            log.write(path + "\n")
        stall_after = reply.get("stall_after")
        try:
            if stall_after is not None:
                self.wfile.write(body[:stall_after])
                self.wfile.flush()
                if "hold" in reply:
                    self.hold(path, reply["hold"])
                else:
                    time.sleep(reply.get("stall_seconds", 1.0))
                body = body[stall_after:]
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def hold(self, path, name):
        # A client says nothing more during a reply: anything it sends is its
        # close (a TLS alert, the end of the stream or a reset).
        while not os.path.exists(os.path.join(CONTROL, name)):
            readable, _, _ = select.select([self.connection], [], [], 0.01)
            if readable:
                with open(os.path.join(CONTROL, "left.log"), "a") as log:
                    log.write(path + "\n")
                return


def exit_with_parent():
    """A test that dies without stopping us must not leave us behind."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=exit_with_parent, daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) >= 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(CONTROL, "port.new"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(CONTROL, "port.new"), os.path.join(CONTROL, "port"))
server.serve_forever()
