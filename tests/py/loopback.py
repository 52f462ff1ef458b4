"""A loopback HTTP server for tests, in a process of its own (Graph.execute keeps the
interpreter lock while it waits, so a server thread of the test process could not answer).
The server ends with the test process however that ends (a crash or SIGKILL included): it
holds the read end of a pipe whose write end only the test process holds, and leaves when
that pipe closes.

Answers come from a per-path table kept in a JSON file that the server reads on every
request; every request is appended to a JSON-lines log. A route may be held back until a
number of requests of its group have arrived (answered 503 if they do not come within ten
seconds), which shows requests in flight at the same time."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

SERVER = r'''
import base64, http.server, json, os, sys, threading
routes_file, log_file, port_file = sys.argv[1:4]

def leave_with_the_test_process():
    sys.stdin.buffer.read()  # returns at the end of the pipe: the test process is gone
    os._exit(0)

threading.Thread(target=leave_with_the_test_process, daemon=True).start()
arrived = {}
arrivals = threading.Condition()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_file, "a") as log:
            log.write(json.dumps([self.command, self.path, dict(self.headers.items()),
                                  base64.b64encode(body).decode()]) + "\n")
        with open(routes_file) as f:
            routes = json.load(f)
        status, headers, payload, gather = routes.get(self.path, [404, {}, base64.b64encode(b"missing").decode(), None])
        payload = base64.b64decode(payload)
        if gather:
            group, count = gather
            with arrivals:
                arrived[group] = arrived.get(group, 0) + 1
                arrivals.notify_all()
                if not arrivals.wait_for(lambda: arrived[group] >= count, timeout=10):
                    status, headers, payload = 503, {}, b"the other requests of the group did not come"
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
    do_GET = do_PUT = do_POST = _answer

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
'''


class Loopback:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dl-loopback-")
        self.routes_file = os.path.join(self.dir, "routes.json")
        self.log_file = os.path.join(self.dir, "requests.jsonl")
        port_file = os.path.join(self.dir, "port")
        self._routes = {}
        self._write_routes()
        open(self.log_file, "w").close()
        self.process = subprocess.Popen([sys.executable, "-c", SERVER, self.routes_file, self.log_file, port_file],
                                        stdin=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the loopback server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def _write_routes(self):
        data = {path: [status, headers, base64.b64encode(body).decode(), gather]
                for path, (status, headers, body, gather) in self._routes.items()}
        with open(self.routes_file + ".tmp", "w") as f:
            json.dump(data, f)
        os.replace(self.routes_file + ".tmp", self.routes_file)

    def route(self, path, status, body=b"", headers=None, gather=None):
        """`gather`: (group, count): the answer waits until `count` requests of the group
        have arrived."""
        self._routes[path] = (status, headers or {}, body, list(gather) if gather else None)
        self._write_routes()

    @property
    def requests(self):
        """(method, path, headers, body) of every request so far."""
        with open(self.log_file) as f:
            return [(m, p, h, base64.b64decode(b)) for m, p, h, b in (json.loads(line) for line in f)]

    def clear(self):
        open(self.log_file, "w").close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdin.close()
