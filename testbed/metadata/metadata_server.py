#!/usr/bin/env python3
"""Stand-in instance-metadata service of one cloud vendor, for the tests and
the demo.  Listens on 169.254.169.254:80 inside a private network namespace
(or on 127.0.0.1 and a port for unit work), answers as the chosen vendor
would, records every request, and misbehaves on command.

Usage:
  metadata_server.py --persona (or --vendor) aws|azure|oci|gcp|none [--listen ADDR]
                     [--port N] [--log FILE] [--mode serve|hang|backlog]
                     [--no-continue] [--fault PATH=ACTION]...

Every request is appended to the log as one line of tab-separated fields:
the method, the target (path and query), then each header as "Name: value".

Faults, per request path (without the query string):
  status:NNN       answer code NNN with the usual body (none for 204)
  status-empty:NNN answer code NNN without a body
  empty            answer 200 without a body
  body:TEXT        answer 200 with TEXT (backslash escapes such as \\n work)
  pieces:N         answer the usual body in N chunks, flushed one by one
  huge:BYTES       answer 200 with BYTES bytes, generated as they are sent
  reset            reset the connection instead of answering
  hang             read the request and never answer

Modes: "serve" answers requests; "hang" accepts connections and never reads
from them; "backlog" never accepts and keeps its accept queue full, so that
the kernel silently drops every new connection attempt (a network that drops
the probe).  "--no-continue" ignores "Expect: 100-continue".

The line "ready" on standard output says that the socket is listening.
"""

import argparse
import codecs
import socket
import struct
import sys
import threading
import time

AWS_TOKEN = "AQAEAOrvexStandInToken0123456789abcdefghij=="

# path -> answer, and the header a request must carry (name, check).
PERSONAS = {
    "aws": {
        "/latest/api/token": AWS_TOKEN,
        "/latest/meta-data/instance-type": "g5.xlarge",
        "/latest/meta-data/ami-id": "ami-0123456789abcdef0",
        "/latest/meta-data/instance-id": "i-0123456789abcdef0",
    },
    "azure": {
        "/metadata/instance/compute/vmSize": "Standard_NC24ads_A100_v4",
        "/metadata/instance/compute/sku": "22_04-lts-gen2",
        "/metadata/instance/compute/vmId": "02aab8a4-74ef-476e-8182-f6d2ba4166a6",
    },
    "oci": {
        "/opc/v2/instance/shape": "VM.GPU.A10.1",
        "/opc/v2/instance/image": "ocid1.image.oc1.iad.aaaaaaaastandin",
        "/opc/v2/instance/id": "ocid1.instance.oc1.iad.anuwcljtstandin",
    },
    "gcp": {
        "/computeMetadata/v1/instance/machine-type":
            "projects/123456789012/zones/us-central1-a/machineTypes/a2-highgpu-1g",
        "/computeMetadata/v1/instance/image":
            "projects/debian-cloud/global/images/debian-12-bookworm-v20250311",
        "/computeMetadata/v1/instance/id": "4520031799277581759",
    },
    "none": {},
}

REASONS = {100: "Continue", 200: "OK", 204: "No Content", 301: "Moved Permanently",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 500: "Internal Server Error"}


class Request:
    def __init__(self, method, target, headers):
        self.method = method
        self.target = target
        self.path, _, self.query = target.partition("?")
        self.headers = headers  # list of (name, value) in order

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def refusal(persona, req):
    """The status code with which the persona refuses a request it would not
    answer (wrong method, missing or wrong header), or None."""
    if persona == "aws":
        if req.path == "/latest/api/token":
            ttl = req.header("X-aws-ec2-metadata-token-ttl-seconds")
            if req.method != "PUT":
                return 405
            if ttl is None or not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                return 400
            return None
        if req.method != "GET":
            return 405
        if req.header("X-aws-ec2-metadata-token") != AWS_TOKEN:
            return 401
        return None
    if req.method != "GET":
        return 405
    if persona == "azure":
        query = dict(p.partition("=")[::2] for p in req.query.split("&") if p)
        if req.header("Metadata") != "true" or "api-version" not in query:
            return 400
        return None
    if persona == "oci":
        return None if req.header("Authorization") == "Bearer Oracle" else 401
    if persona == "gcp":
        return None if req.header("Metadata-Flavor") == "Google" else 403
    return None


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.buf = b""

    def read_until(self, marker):
        while marker not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        head, _, self.buf = self.buf.partition(marker)
        return head

    def read_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_request(self):
        head = self.read_until(b"\r\n\r\n")
        if head is None:
            return None
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        req = Request(method, target, headers)
        self.server.record(req)
        expect = req.header("Expect")
        if expect and expect.lower() == "100-continue" and not self.server.no_continue:
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if (req.header("Transfer-Encoding") or "").lower() == "chunked":
            while True:
                size = self.read_until(b"\r\n")
                if size is None:
                    return None
                n = int(size.split(b";")[0], 16)
                if self.read_exact(n + 2) is None:
                    return None
                if n == 0:
                    break
        elif req.header("Content-Length"):
            if self.read_exact(int(req.header("Content-Length"))) is None:
                return None
        return req

    def send_response(self, code, body, extra_headers=()):
        head = ["HTTP/1.1 %d %s" % (code, REASONS.get(code, "Status")),
                "Content-Type: text/plain", "Content-Length: %d" % len(body)]
        head += list(extra_headers)
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)

    def send_chunks(self, pieces, pause=0.0):
        self.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n")
        for piece in pieces:
            if piece:
                self.sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                time.sleep(pause)
        self.sock.sendall(b"0\r\n\r\n")

    def answer(self, req):
        """Answers one request; False when the connection is to end."""
        body = PERSONAS[self.server.persona].get(req.path)
        code = refusal(self.server.persona, req) or (200 if body is not None else 404)
        body = (body if body is not None else REASONS[code]).encode()
        kind, _, arg = self.server.faults.get(req.path, "").partition(":")
        if kind == "status":
            code = int(arg)
            self.send_response(code, b"" if code == 204 else body,
                               ["Location: http://169.254.169.254/"] if code == 301 else [])
        elif kind == "status-empty":
            self.send_response(int(arg), b"")
        elif kind == "empty":
            self.send_response(200, b"")
        elif kind == "body":
            self.send_response(200, codecs.decode(arg, "unicode_escape").encode("latin-1"))
        elif kind == "pieces":
            n = int(arg)
            step = -(-len(body) // n)
            pieces = [body[i * step:(i + 1) * step] for i in range(n)]
            self.send_chunks(pieces, pause=0.02)
        elif kind == "huge":
            total = int(arg)
            block = b"x" * 65536
            self.send_chunks(block[:min(65536, total - i)] for i in range(0, total, 65536))
        elif kind == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        elif kind == "hang":
            self.server.stop.wait()
            return False
        else:
            self.send_response(code, body)
        return True

    def serve(self):
        try:
            while True:
                req = self.read_request()
                if req is None or not self.answer(req):
                    break
        except OSError:
            pass
        finally:
            self.sock.close()


class Server:
    def __init__(self, args):
        self.persona = args.persona
        self.no_continue = args.no_continue
        self.faults = dict(f.split("=", 1) for f in args.fault)
        self.log = open(args.log, "a", encoding="latin-1") if args.log else None
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def record(self, req):
        if self.log is None:
            return
        fields = [req.method, req.target] + ["%s: %s" % h for h in req.headers]
        with self.lock:
            self.log.write("\t".join(fields) + "\n")
            self.log.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--persona", "--vendor", choices=sorted(PERSONAS), required=True)
    parser.add_argument("--listen", default="169.254.169.254")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--log")
    parser.add_argument("--mode", choices=["serve", "hang", "backlog"], default="serve")
    parser.add_argument("--no-continue", action="store_true")
    parser.add_argument("--fault", action="append", default=[], metavar="PATH=ACTION")
    args = parser.parse_args()
    server = Server(args)

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.listen, args.port))
    held = []
    if args.mode == "backlog":
        # An accept queue of one, filled by a connection of our own: the
        # kernel then drops every further SYN without an answer.
        lsock.listen(0)
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex((args.listen, args.port))
            held.append(c)
        time.sleep(0.2)
    else:
        lsock.listen(64)
    print("ready", flush=True)

    while True:
        sock, _ = lsock.accept() if args.mode != "backlog" else (None, time.sleep(3600))
        if args.mode == "hang":
            held.append(sock)
            continue
        threading.Thread(target=Connection(server, sock).serve, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
