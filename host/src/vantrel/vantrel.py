"""Native module stand-in: the IDE WebSocket client and the static source analyser.

`websockets` is imported at the first delivery or ping, never at load, so that
importing this module stays cheap and pulls in the standard library only.
"""

import os
import threading
import time

# Read at every call, so tests may change them.
COOLDOWN_SECONDS = 5.0
CONNECT_TIMEOUT_SECONDS = 2.0
PING_TIMEOUT_SECONDS = 2.0
SEND_TIMEOUT_SECONDS = 10.0

_clock = time.monotonic  # tests replace it to move through the cool-down

# `_lock` guards the state and is never held across network I/O, so the port and ping calls
# never wait behind a peer; `_send_lock` keeps one delivery at a time, so texts arrive in order
# over one connection.
_lock = threading.Lock()
_send_lock = threading.Lock()
_port = None
_connection = None
_failed_at = None  # _clock() of the last failed connection attempt or timed-out send
_sent = []


def _renew_in_child():
    # Only the forking thread lives on in a child of fork: a lock another thread held would stay
    # held for ever, and the connection is the parent's (a text sent on it would land inside the
    # parent's stream). Closing it here would close it for the parent too.
    global _connection
    _lock._at_fork_reinit()
    _send_lock._at_fork_reinit()
    _connection = None


os.register_at_fork(after_in_child=_renew_in_child)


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


def _abort(connection):
    """Close a connection at once, even one whose send is blocked on a peer that stopped reading."""
    import socket

    try:
        # Wakes a blocked send; close() alone would wait for it.
        connection.socket.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        connection.close()
    except Exception:
        pass


def _discard(connection):
    """Drop `connection`, detaching it first if it is still the shared one."""
    global _connection
    with _lock:
        if _connection is connection:
            _connection = None
    _abort(connection)


def _fail_at(port):
    global _failed_at
    with _lock:
        if _port == port:
            _failed_at = _clock()


def _open_connection(port):
    """Open and share a connection to `port`; on failure start the cool-down."""
    global _connection
    try:
        connection = _connect(port, CONNECT_TIMEOUT_SECONDS)
    except Exception:
        _fail_at(port)
        return None
    with _lock:
        if _port == port:
            _connection = connection
            return connection
    _abort(connection)  # the port changed meanwhile
    return None


def _in_cooldown():
    return _failed_at is not None and _clock() - _failed_at < COOLDOWN_SECONDS


def _target():
    """The port and shared connection to deliver to, or (None, None) when nothing may be tried."""
    with _lock:
        if _port is None or _in_cooldown():
            return None, None
        return _port, _connection


def _timed_out(error):
    """Whether `error` or one of its causes is a time-out."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, TimeoutError):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False


def _send_once(connection, port, text):
    """True when sent, False when the send failed, None when it ran out of time."""
    try:
        # The socket's time-out bounds the whole send, not each write.
        connection.socket.settimeout(SEND_TIMEOUT_SECONDS)
        connection.send(text)
    except Exception as error:
        _discard(connection)
        if not _timed_out(error):
            return False
        # The peer is there but not reading: neither retried nor tried again at once.
        _fail_at(port)
        return None
    return True


def _deliver(text):
    port, connection = _target()
    if connection is not None:
        # A connection left open between messages may have been dropped by the
        # server meanwhile, so a failed send over it earns one fresh connection.
        if _send_once(connection, port, text) is not False:
            return
        port, _ = _target()
    if port is None:
        return
    connection = _open_connection(port)
    if connection is not None:
        _send_once(connection, port, text)


def send_message(text, /):
    """Deliver one text frame to the IDE; delivery problems are swallowed."""
    if not isinstance(text, str):
        raise TypeError(f"send_message() expects str, not {type(text).__name__}")
    with _lock:
        _sent.append(text)
    with _send_lock:
        _deliver(text)


def get_ws_port():
    with _lock:
        return _port


def set_ws_port(port, /):
    """Set the IDE port (None clears it); any change drops the connection and the cool-down."""
    global _port, _failed_at, _connection
    if port is not None:
        if not isinstance(port, int) or isinstance(port, bool):
            raise TypeError(f"port must be int or None, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            raise ValueError(f"Invalid WebSocket port: {port}")
    with _lock:
        connection, _connection = _connection, None
        _port = port
        _failed_at = None
    if connection is not None:
        _abort(connection)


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
