"""A WebSocket server standing in for the IDE extension."""

import json
import re
import socket
import threading

from websockets.exceptions import ConnectionClosed
from websockets.sync.server import serve
from websockets.utils import accept_key


class FakeIdeServer:
    """Records every text frame it receives, from any connection, in arrival order.

    Pings are answered by the library, so a ping succeeds while the server runs.
    """

    def __init__(self):
        self.received = []
        self._changed = threading.Condition()
        self._connections = set()
        # No frame limit, as the IDE has none: a 3D view is several MB.
        self._server = serve(self._handle, "127.0.0.1", 0, max_size=None)
        self.port = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(
            target=self._server.serve_forever, name=f"fake-ide-{self.port}", daemon=True
        )
        self._thread.start()

    def _handle(self, connection):
        with self._changed:
            self._connections.add(connection)
        try:
            for frame in connection:
                if isinstance(frame, str):
                    with self._changed:
                        self.received.append(frame)
                        self._changed.notify_all()
        except ConnectionClosed:
            pass
        finally:
            with self._changed:
                self._connections.discard(connection)

    def messages(self):
        """Every received text decoded as JSON."""
        with self._changed:
            texts = list(self.received)
        return [json.loads(text) for text in texts]

    def wait_for(self, count, timeout=5.0):
        """Wait until `count` texts have arrived and return them; TimeoutError otherwise."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.received) >= count, timeout):
                raise TimeoutError(
                    f"expected {count} message(s) within {timeout} s, got {len(self.received)}"
                )
            return list(self.received)

    def drop_connections(self):
        """Close every open connection from the server side, as a restarting IDE would."""
        with self._changed:
            connections = list(self._connections)
        for connection in connections:
            connection.close()

    def close(self):
        """Stop listening and close open connections. Safe to call twice."""
        self._server.shutdown()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


class StalledIdePeer:
    """An IDE that completes the WebSocket opening handshake, then never reads again.

    Its receive buffer is kept small, so a large send fills it at once and blocks;
    nor does it answer pings.
    """

    def __init__(self):
        self._listener = socket.socket()
        # Set before listening, so every accepted socket keeps a small window.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self.port = self._listener.getsockname()[1]
        self._held = []
        self._thread = threading.Thread(target=self._accept, name=f"stalled-ide-{self.port}", daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                peer, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(peer)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = peer.recv(1)
                if not chunk:
                    break
                request += chunk
            key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", request)
            if key is None:
                continue
            accept = accept_key(key.group(1).decode("ascii")).encode("ascii")
            peer.sendall(
                b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"
            )

    def close(self):
        """Stop listening and drop every held connection. Safe to call twice."""
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
        except OSError:
            pass
        self._listener.close()
        for peer in self._held:
            peer.close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
