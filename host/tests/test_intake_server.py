"""The fake log-intake service: what it records and the ways it answers."""

import threading

import httpx
import pytest


def post(server, body, *, query="a=1&b=%2F", timeout=5.0):
    with httpx.Client(timeout=timeout) as client:
        return client.post(f"{server.url}?{query}", json=body, headers={"Content-Type": "application/json"})


def test_records_the_raw_query_headers_and_body(intake_server):
    answer = post(intake_server, [{"n": 1}, {"n": 2}])
    assert (answer.status_code, answer.content) == (202, b"")
    [request] = intake_server.requests
    assert (request["method"], request["path"], request["query"]) == ("POST", "/api/v2/logs", "a=1&b=%2F")
    assert dict(request["headers"])["Content-Type"] == "application/json"
    assert request["body"] == b'[{"n":1},{"n":2}]'
    assert intake_server.wait_for(1) == [[{"n": 1}, {"n": 2}]]
    with pytest.raises(TimeoutError):
        intake_server.wait_for(2, timeout=0.01)


def test_error_status_and_dropped_connection(intake_server):
    intake_server.reply_status = 503
    assert post(intake_server, []).status_code == 503
    intake_server.drop_connections = True
    with pytest.raises(httpx.RemoteProtocolError):
        post(intake_server, [{"n": 3}])
    assert intake_server.batches == [[], [{"n": 3}]]


def test_a_held_answer_trickles_past_the_read_timeout(intake_server):
    intake_server.hold.clear()
    intake_server.trickle_interval = 0.02
    answers = []
    poster = threading.Thread(target=lambda: answers.append(post(intake_server, [1], timeout=0.1)))
    poster.start()
    intake_server.wait_for(1)
    poster.join(timeout=0.4)
    assert poster.is_alive() and answers == []
    intake_server.hold.set()
    poster.join(timeout=5)
    assert answers[0].status_code == 202


def test_an_endless_answer_goes_on_until_the_client_hangs_up(intake_server):
    intake_server.endless_answer = True
    with httpx.Client(timeout=5.0) as client:
        with client.stream("POST", intake_server.url, json=[1]) as answer:
            taken = 0
            for chunk in answer.iter_raw():
                taken += len(chunk)
                if taken > 4 << 20:
                    break
    assert answer.status_code == 202 and taken > 4 << 20
    assert intake_server.batches == [[1]]
