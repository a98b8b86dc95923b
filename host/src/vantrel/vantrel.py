"""Native module stand-in: the IDE WebSocket client and the static source analyser.

`websockets` is imported at the first delivery or ping, never at load, so that
importing this module stays cheap and pulls in the standard library only.
"""

import threading
import time

# Read at every call, so tests may change them.
COOLDOWN_SECONDS = 5.0
CONNECT_TIMEOUT_SECONDS = 2.0
PING_TIMEOUT_SECONDS = 2.0

_clock = time.monotonic  # tests replace it to move through the cool-down

_lock = threading.Lock()
_port = None
_connection = None
_failed_at = None  # _clock() of the last failed connection attempt
_sent = []


def _connect(port, timeout):
    from websockets.sync.client import connect

    # proxy=None: a proxy from the environment must never capture loopback traffic.
    opening = connect(
        f"ws://127.0.0.1:{port}",
        open_timeout=timeout,
        close_timeout=timeout,
        proxy=None,
    )
    # Entered by hand because the shared connection outlives this call; whoever
    # holds it closes it with close() or a `with` block.
    return opening.__enter__()


def _discard_connection():
    global _connection
    connection, _connection = _connection, None
    if connection is not None:
        try:
            connection.close()
        except Exception:
            pass


def _open_connection():
    """Open the shared connection; on failure start the cool-down."""
    global _connection, _failed_at
    try:
        _connection = _connect(_port, CONNECT_TIMEOUT_SECONDS)
    except Exception:
        _failed_at = _clock()
        return False
    return True


def _in_cooldown():
    return _failed_at is not None and _clock() - _failed_at < COOLDOWN_SECONDS


def _send_once(text):
    try:
        _connection.send(text)
    except Exception:
        _discard_connection()
        return False
    return True


def _deliver(text):
    # A connection left open between messages may have been dropped by the
    # server meanwhile, so a failed send over it earns one fresh connection.
    if _connection is not None and _send_once(text):
        return
    if _open_connection():
        _send_once(text)


def send_message(text, /):
    """Deliver one text frame to the IDE; delivery problems are swallowed."""
    if not isinstance(text, str):
        raise TypeError(f"send_message() expects str, not {type(text).__name__}")
    # Held through the network calls: one connection, frames never interleave.
    with _lock:
        _sent.append(text)
        if _port is None or _in_cooldown():
            return
        _deliver(text)


def get_ws_port():
    with _lock:
        return _port


def set_ws_port(port, /):
    """Set the IDE port (None clears it); any change drops the connection and the cool-down."""
    global _port, _failed_at
    if port is not None:
        if not isinstance(port, int) or isinstance(port, bool):
            raise TypeError(f"port must be int or None, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            raise ValueError(f"Invalid WebSocket port: {port}")
    with _lock:
        _discard_connection()
        _port = port
        _failed_at = None


def ping_server():
    """True when the server answers a ping in time, False otherwise, None without a port."""
    port = get_ws_port()
    if port is None:
        return None
    try:
        with _connect(port, CONNECT_TIMEOUT_SECONDS) as connection:
            return connection.ping().wait(PING_TIMEOUT_SECONDS)
    except Exception:
        return False


def sent_texts():
    with _lock:
        return list(_sent)


def clear_sent_texts():
    with _lock:
        _sent.clear()


def generate_call_graph(libraries, /):
    """Static call graph of the libraries (name -> path): {"functions": ..., "modules": ...}."""
    # The analyser stays out of this module's load.
    from vantrel._callgraph import generate_call_graph as analyse

    return analyse(libraries)
