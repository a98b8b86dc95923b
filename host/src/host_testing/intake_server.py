"""An HTTP server standing in for the hosted log-intake service."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_POST(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        path, _, query = self.path.partition("?")
        try:
            decoded = json.loads(body)
        except ValueError:
            decoded = None
        fake._record(
            {
                "method": "POST",
                "path": path,
                "query": query,
                "headers": list(self.headers.items()),
                "body": body,
                "json": decoded,
            }
        )
        self.close_connection = True
        if fake.drop_connections:
            return
        try:
            self._answer(fake)
        except OSError:
            pass  # the client hung up, as one does past its time-out

    def _answer(self, fake):
        status = fake.reply_status
        reason = self.responses.get(status, ("",))[0]
        self.wfile.write(f"HTTP/1.1 {status} {reason}\r\n".encode("latin-1"))
        if not fake.hold.is_set():
            # A slow service: the answer trickles out a byte at a time, so a read time-out
            # never fires, until the test sets `hold` (or the server closes).
            self.wfile.write(b"X-Held: ")
            self.wfile.flush()
            while not fake.hold.wait(fake.trickle_interval) and not fake._closing.is_set():
                self.wfile.write(b".")
                self.wfile.flush()
            self.wfile.write(b"\r\n")
        if not fake.endless_answer:
            self.wfile.write(b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            return
        # A body without a length that never ends, sent as fast as the client takes it.
        self.wfile.write(b"Connection: close\r\n\r\n")
        chunk = b"." * 65536
        while not fake._closing.is_set():
            self.wfile.write(chunk)


class FakeIntakeServer:
    """Records every POST to the logs endpoint and answers `reply_status` with an empty body.

    `drop_connections` closes each connection without an answer; clearing the `hold` event
    keeps answers in flight (a slow service, a byte every `trickle_interval` seconds) until it is
    set again; `endless_answer` sends a body that never ends.
    """

    def __init__(self):
        self.requests = []
        self.batches = []
        self.reply_status = 202
        self.drop_connections = False
        self.endless_answer = False
        self.hold = threading.Event()
        self.hold.set()
        self.trickle_interval = 0.5
        self._closing = threading.Event()
        self._changed = threading.Condition()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.fake = self
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/api/v2/logs"
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, name=f"fake-intake-{self.port}",
            daemon=True,
        )
        self._thread.start()

    def _record(self, request):
        with self._changed:
            self.requests.append(request)
            if isinstance(request["json"], list):
                self.batches.append(request["json"])
            self._changed.notify_all()

    def wait_for(self, count, timeout=5.0):
        """Wait until `count` requests have arrived and return the batches; TimeoutError otherwise."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.requests) >= count, timeout):
                raise TimeoutError(
                    f"expected {count} request(s) within {timeout} s, got {len(self.requests)}"
                )
            return list(self.batches)

    def close(self):
        """Stop listening and let held answers finish. Safe to call twice."""
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
