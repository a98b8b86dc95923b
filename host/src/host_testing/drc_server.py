"""An HTTP server on loopback standing in for the DRC job server."""

from __future__ import annotations

import email.parser
import email.policy
import itertools
import json
import socket
import threading
import zlib
from http import HTTPStatus
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

# Endpoints that answer 401 unless the request carries the configured key.
_KEYED = ("/upload-url", "/start", "/status", "/download-url", "/run")


@dataclass(frozen=True)
class Reply:
    """One answer, its body sent as UTF-8 (lone surrogates from "surrogateescape" as the bytes
    they stand for). `drop` closes the connection unanswered; `hang` holds it until `close()`.

    Misbehaving servers: `trickle` sends the whole reply, head included, one byte every that
    many seconds; `endless` repeats the body for ever (no length, fast unless trickled);
    `inflate` sends, gzip-compressed, a body of that many blanks in place of `body`.
    """

    status: int = 200
    body: str = ""
    content_type: str | None = "application/json"
    drop: bool = False
    hang: bool = False
    trickle: float = 0.0
    endless: bool = False
    inflate: int = 0

    @property
    def misbehaves(self) -> bool:
        return bool(self.trickle or self.endless or self.inflate)


@dataclass
class Request:
    """What the server saw of one request."""

    method: str
    path: str
    query: str
    params: list[tuple[str, str]]
    headers: list[tuple[str, str]]
    body: bytes
    fields: list[tuple[str, str]] = field(default_factory=list)
    files: list[tuple[str, str | None, bytes]] = field(default_factory=list)

    def header(self, name: str) -> str | None:
        """The first value of header `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def _multipart(content_type: str, body: bytes) -> tuple[list[tuple[str, str]], list[tuple[str, str | None, bytes]]]:
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body
    )
    fields, files = [], []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        payload = part.get_payload(decode=True) or b""
        if filename is None:
            fields.append((name, payload.decode("utf-8")))
        else:
            files.append((name, filename, payload))
    return fields, files


def _inflating(size: int):
    """A gzip stream, made as it is sent, that inflates to `size` blanks."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b" " * (1 << 20)
    while size > 0:
        piece = packer.compress(block[:size])
        size -= min(size, len(block))
        if piece:
            yield piece
    yield packer.flush()


class FakeDrcServer:
    """A threaded job server on 127.0.0.1 at an ephemeral port; see the test-support contract.

    Usable as a context manager; `close()` also releases requests held by `Reply(hang=True)`.
    """

    def __init__(self, api_key: str | None = "test-key") -> None:
        self.api_key = api_key
        self.requests: list[Request] = []
        self.objects: dict[str, bytes] = {}
        self.presigned_headers: dict[str, str] | None = None
        self.download_origin: str | None = None
        self.result_xml = '<?xml version="1.0"?>\n<report-database><items/></report-database>\n'
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._closing = threading.Event()
        self._counter = itertools.count(1)
        self._overrides: dict[str, Reply] = {}
        self._scripts: dict[tuple[bool, str | None], list[Reply]] = {}
        self._positions: dict[tuple[bool, str], int] = {}
        self.set_status_script([Reply(body=json.dumps({"state": "SUCCEEDED", "completed_rules": 1, "total_rules": 1}))])
        self.set_status_script([Reply(body="SUCCEEDED", content_type="text/plain")], json=False)

        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format, *args):  # noqa: A002 - the base class's name
                pass

            def handle(self):
                try:
                    super().handle()
                except ConnectionError:  # a client that left without reading all of a reply
                    pass

            def do_GET(self):
                server._serve(self, "GET")

            def do_POST(self):
                server._serve(self, "POST")

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-drc", daemon=True)
        self._thread.start()

    # -- steering ---------------------------------------------------------------------------------
    def set_status_script(self, replies, *, json: bool = True, job_id: str | None = None) -> None:  # noqa: A002
        """Replies for one status form, for one job or all; consumed one per request, the last repeats."""
        replies = list(replies)
        if not replies:
            raise ValueError("a status script needs at least one reply")
        with self._lock:
            self._scripts[(json, job_id)] = replies
            for key in [k for k in self._positions if k[0] == json and (job_id is None or k[1] == job_id)]:
                del self._positions[key]

    def override(self, path: str, reply: Reply) -> None:
        """Answer every request to `path` (e.g. "/start") with `reply`."""
        with self._lock:
            self._overrides[path] = reply

    def clear_overrides(self) -> None:
        with self._lock:
            self._overrides.clear()

    def wait_for(self, count: int, timeout: float = 5.0) -> None:
        """Wait until `count` requests have arrived; TimeoutError otherwise."""
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self.requests) >= count, timeout):
                raise TimeoutError(f"expected {count} request(s) within {timeout} s, got {len(self.requests)}")

    def close(self) -> None:
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> FakeDrcServer:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- serving ----------------------------------------------------------------------------------
    def _record(self, handler: BaseHTTPRequestHandler, method: str) -> Request:
        parts = urlsplit(handler.path)
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        request = Request(method, parts.path, parts.query, parse_qsl(parts.query, keep_blank_values=True),
                          list(handler.headers.items()), body)
        content_type = handler.headers.get("Content-Type") or ""
        if method == "POST" and content_type.startswith("multipart/form-data"):
            request.fields, request.files = _multipart(content_type, body)
        with self._arrived:
            self.requests.append(request)
            self._arrived.notify_all()
        return request

    def _serve(self, handler: BaseHTTPRequestHandler, method: str) -> None:
        request = self._record(handler, method)
        reply = self._reply(request, method)
        if reply.hang:
            self._closing.wait()
            handler.close_connection = True
            return
        if reply.drop:
            handler.close_connection = True
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if reply.misbehaves:
            self._misbehave(handler, reply)
            return
        data = reply.body.encode("utf-8", "surrogateescape")
        handler.send_response(reply.status)
        if reply.content_type is not None:
            handler.send_header("Content-Type", reply.content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def _misbehave(self, handler: BaseHTTPRequestHandler, reply: Reply) -> None:
        handler.close_connection = True
        head = [f"HTTP/1.1 {reply.status} {HTTPStatus(reply.status).phrase}"]
        if reply.content_type is not None:
            head.append(f"Content-Type: {reply.content_type}")
        if reply.inflate:
            head.append("Content-Encoding: gzip")
        data = reply.body.encode("utf-8", "surrogateescape")
        if reply.endless:
            block = data or b" "
            body = itertools.repeat(block * (65536 // len(block) + 1))
        elif reply.inflate:
            body = _inflating(reply.inflate)
        else:
            body = [data]
        # A body of unknown length ends when the connection does.
        head.append(f"Content-Length: {len(data)}" if isinstance(body, list) else "Connection: close")
        chunks = itertools.chain(["\r\n".join(head).encode("latin-1") + b"\r\n\r\n"], body)
        if reply.trickle:
            chunks = (bytes([b]) for chunk in chunks for b in chunk)
        try:
            for chunk in chunks:
                if self._closing.is_set() or (reply.trickle and self._closing.wait(reply.trickle)):
                    return
                handler.wfile.write(chunk)
                handler.wfile.flush()
        except OSError:  # the client gave up
            pass

    def _reply(self, request: Request, method: str) -> Reply:
        path, params = request.path, dict(request.params)
        keyed = any(path == p for p in _KEYED)
        if keyed and self.api_key is not None and request.header("X-API-Key") != self.api_key:
            return Reply(401, "unauthorized", "text/plain")
        with self._lock:
            override = self._overrides.get(path)
        if override is not None:
            return override
        if method == "GET" and path == "/upload-url":
            data = {"url": f"{self.url}/upload",
                    "fields": {"key": f"inputs/{next(self._counter)}.{params.get('ext', '')}", "policy": "p"}}
            if self.presigned_headers is not None:
                data["headers"] = self.presigned_headers
            return Reply(body=json.dumps(data))
        if method == "POST" and path == "/upload":
            fields = dict(request.fields)
            if request.files and "key" in fields:
                self.objects[fields["key"].rsplit("/", 1)[-1]] = request.files[0][2]
            return Reply(body="", content_type=None)
        if method == "GET" and path == "/start":
            return Reply(body=f"job-{next(self._counter)}", content_type="text/plain")
        if method == "GET" and path == "/status":
            return self._next_status(params.get("format") == "json", params.get("job_id", ""))
        if method == "GET" and path == "/download-url":
            origin = self.download_origin or self.url
            return Reply(body=f"{origin}/download/{params.get('key', '')}", content_type="text/plain")
        if method == "GET" and path.startswith("/download/"):
            return Reply(body=self.result_xml, content_type="application/xml")
        if method == "GET" and path == "/run":
            return Reply(body=f"result-{params.get('key', '')}", content_type="text/plain")
        return Reply(404, "not found", "text/plain")

    def _next_status(self, as_json: bool, job_id: str) -> Reply:
        with self._lock:
            script = self._scripts.get((as_json, job_id)) or self._scripts[(as_json, None)]
            position = self._positions.get((as_json, job_id), 0)
            self._positions[(as_json, job_id)] = position + 1
        return script[min(position, len(script) - 1)]
