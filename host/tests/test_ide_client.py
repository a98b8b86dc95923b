import json
import socket
import threading
import time

import pytest
import websockets.sync.client

import vantrel.vantrel as client
from host_testing.fixtures import block_imports, run_snippet


@pytest.fixture(autouse=True)
def fresh_client():
    client.set_ws_port(None)
    client.clear_sent_texts()
    yield
    client.set_ws_port(None)
    client.clear_sent_texts()


@pytest.fixture
def connects(monkeypatch):
    """Every connection attempt the client makes, as the ports it dialled."""
    attempts = []
    real_connect = websockets.sync.client.connect

    def counting_connect(uri, **kwargs):
        attempts.append(int(uri.rsplit(":", 1)[1]))
        return real_connect(uri, **kwargs)

    monkeypatch.setattr(websockets.sync.client, "connect", counting_connect)
    return attempts


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(client, "_clock", lambda: now[0])
    return now


def test_load_imports_no_websockets():
    result = run_snippet(
        "import sys, vantrel.vantrel\n"
        "print(sorted(m for m in sys.modules if m.startswith(('websockets', 'yaml'))))"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_delivers_texts_in_order_over_one_connection(ide_server, connects):
    client.send_message('{"kind":"reload_factories"}')
    client.send_message('{"kind":"reload_layout","cell":"ring"}')

    assert ide_server.wait_for(2) == [
        '{"kind":"reload_factories"}',
        '{"kind":"reload_layout","cell":"ring"}',
    ]
    assert ide_server.messages()[1] == {"kind": "reload_layout", "cell": "ring"}
    assert connects == [ide_server.port]
    assert client.sent_texts() == ide_server.received


def test_concurrent_senders_lose_nothing(ide_server):
    def send_batch(n):
        for i in range(10):
            client.send_message(f'"{n}-{i}"')

    threads = [threading.Thread(target=send_batch, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    received = ide_server.wait_for(40)
    assert sorted(received) == sorted(f'"{n}-{i}"' for n in range(4) for i in range(10))
    assert sorted(client.sent_texts()) == sorted(received)


def test_without_port_records_only(connects):
    assert client.send_message("hello") is None
    assert client.sent_texts() == ["hello"]
    assert connects == []


@pytest.mark.parametrize("value", [b"bytes", None, 3, {"kind": "x"}])
def test_non_text_refused_and_not_recorded(value):
    with pytest.raises(TypeError):
        client.send_message(value)
    assert client.sent_texts() == []


def test_cooldown_after_failed_connection(refused_port, connects, clock):
    client.set_ws_port(refused_port)

    client.send_message("first")
    assert connects == [refused_port]

    clock[0] += 4.9
    client.send_message("dropped in cool-down")
    assert connects == [refused_port]

    clock[0] += 0.2
    client.send_message("after cool-down")
    assert len(connects) == 2

    client.send_message("cool-down again")
    assert len(connects) == 2
    client.set_ws_port(refused_port)  # setting the port clears the cool-down
    client.send_message("after set_ws_port")
    assert len(connects) == 3

    assert client.sent_texts() == [
        "first",
        "dropped in cool-down",
        "after cool-down",
        "cool-down again",
        "after set_ws_port",
    ]


def test_cooldown_length_is_read_at_call_time(monkeypatch, refused_port, connects, clock):
    monkeypatch.setattr(client, "COOLDOWN_SECONDS", 60.0)
    client.set_ws_port(refused_port)
    client.send_message("a")
    clock[0] += 30.0
    client.send_message("b")
    assert len(connects) == 1


def test_ping_neither_consults_nor_starts_cooldown(refused_port, connects, clock):
    client.set_ws_port(refused_port)
    assert client.ping_server() is False
    client.send_message("not held back by the failed ping")
    assert len(connects) == 2

    assert client.ping_server() is False  # in the send's cool-down, still tried
    assert len(connects) == 3


def test_reconnects_once_after_server_drops_connection(ide_server, connects):
    client.send_message('"before"')
    ide_server.wait_for(1)
    ide_server.drop_connections()

    client.send_message('"after"')

    assert ide_server.wait_for(2) == ['"before"', '"after"']
    assert connects == [ide_server.port, ide_server.port]


def test_failed_resend_drops_text_and_starts_cooldown(ide_server, connects, clock):
    client.send_message('"delivered"')
    ide_server.wait_for(1)
    ide_server.close()

    client.send_message('"lost"')  # the reused connection fails, then the reconnect
    client.send_message('"held back"')

    assert len(connects) == 2
    assert ide_server.received == ['"delivered"']


def test_port_change_replaces_connection(ide_server, connects):
    client.send_message('"one"')
    ide_server.wait_for(1)
    client.set_ws_port(ide_server.port)
    client.send_message('"two"')
    assert ide_server.wait_for(2) == ['"one"', '"two"']
    assert len(connects) == 2


def test_ping(ide_server):
    assert client.ping_server() is True
    ide_server.close()
    assert client.ping_server() is False
    client.set_ws_port(None)
    assert client.ping_server() is None


def test_silent_listener_times_out(monkeypatch):
    monkeypatch.setattr(client, "CONNECT_TIMEOUT_SECONDS", 0.2)
    monkeypatch.setattr(client, "PING_TIMEOUT_SECONDS", 0.2)
    with socket.create_server(("127.0.0.1", 0)) as listener:  # accepts, never answers
        client.set_ws_port(listener.getsockname()[1])
        start = time.monotonic()
        assert client.ping_server() is False
        client.send_message("unanswered")
        assert time.monotonic() - start < 2.0


def test_missing_websockets_is_a_delivery_failure(refused_port):
    client.set_ws_port(refused_port)
    with block_imports("websockets"):
        client.send_message("no library")
        assert client.ping_server() is False
    assert client.sent_texts() == ["no library"]


@pytest.mark.parametrize("port", [1, 8765, 65535, None])
def test_set_ws_port_accepts(port):
    client.set_ws_port(port)
    assert client.get_ws_port() == port


@pytest.mark.parametrize(
    "port, error, text",
    [
        (0, ValueError, "Invalid WebSocket port: 0"),
        (-1, ValueError, "Invalid WebSocket port: -1"),
        (65536, ValueError, "Invalid WebSocket port: 65536"),
        (True, TypeError, None),
        ("8765", TypeError, None),
        (8765.0, TypeError, None),
    ],
)
def test_set_ws_port_refuses(port, error, text):
    client.set_ws_port(4000)
    with pytest.raises(error) as caught:
        client.set_ws_port(port)
    if text is not None:
        assert str(caught.value) == text
    assert client.get_ws_port() == 4000


STALLED_PEER = """
import json, threading, time
import vantrel.vantrel as client
from host_testing.ide_server import StalledIdePeer

client.SEND_TIMEOUT_SECONDS = 3.0
client.PING_TIMEOUT_SECONDS = 0.3
client.CONNECT_TIMEOUT_SECONDS = 0.5
big = '"' + "x" * (16 << 20) + '"'  # more than the socket buffers hold
seen = {}


def timed(name, call):
    started = time.monotonic()
    result = call()
    seen[name] = [result, time.monotonic() - started]


def blocked_send(name):
    sender = threading.Thread(target=timed, args=(name, lambda: client.send_message(big)))
    sender.start()
    while client._connection is None and sender.is_alive():  # connected; the send follows at once
        time.sleep(0.01)
    time.sleep(0.3)
    return sender


with StalledIdePeer() as peer:
    client.set_ws_port(peer.port)
    sender = blocked_send("send")
    timed("port", client.get_ws_port)
    timed("ping", client.ping_server)
    sender.join()
    timed("send in cool-down", lambda: client.send_message('"held back"'))

    client.set_ws_port(peer.port)  # clears the cool-down
    sender = blocked_send("aborted send")
    timed("clear port", lambda: client.set_ws_port(None))
    sender.join()
    seen["record"] = [len(text) for text in client.sent_texts()]
print(json.dumps(seen))
"""


def test_a_peer_that_stops_reading_holds_nobody():
    result = run_snippet(STALLED_PEER)  # under run_snippet's hard time limit
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    big = (16 << 20) + 2
    # The send ends at its deadline as a lost delivery, and starts the cool-down.
    assert seen["send"][0] is None and 3.0 <= seen["send"][1] < 5.0
    assert seen["send in cool-down"][0] is None and seen["send in cool-down"][1] < 0.1
    # Meanwhile the port and ping calls went on without waiting for it.
    assert seen["port"][1] < 0.1
    assert seen["ping"][0] is False and seen["ping"][1] < 2.0
    # Clearing the port drops the connection at once and ends the send blocked on it.
    assert seen["clear port"][1] < 0.5
    assert seen["aborted send"][0] is None and seen["aborted send"][1] < 2.0
    assert seen["record"] == [big, len('"held back"'), big]
