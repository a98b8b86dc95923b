"""A process exits cleanly whatever our native frames its daemon threads are in at the time."""

import subprocess

import pytest

from host_testing.drc_server import Reply
from host_testing.fixtures import start_snippet

# Two daemon threads run `work()`; once the parent sees them inside our calls, the main thread
# ends and the interpreter finalizes while they wait. A peer that keeps sending wakes them
# again and again during finalization.
CHILD = """
import os, sys, threading
from vantrel import settings
settings.configure(os.getcwd(), log_dir=os.getcwd(), settings=settings.DEFAULTS)
{setup}
for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
{inside}
sys.stdin.readline()
"""

STATUS = """
import vantrel.core.check as check
def work():
    check.fetch_job_status("job-1", host={url!r}, api_key="test-key")
"""

# The timer's tick posts the queued entry, each caller's entry fills the buffer and posts too.
TELEMETRY = """
import vantrel.core.telemetry as telemetry
telemetry.INTAKE_URL = {url!r}
telemetry.FLUSH_INTERVAL_S = 0
telemetry.MAX_BUFFER_SIZE = telemetry.MAX_PAYLOAD_ITEMS = 1
telemetry._buffer.append({{"message": "queued"}})
telemetry.init()
def work():
    telemetry.track_warning("w")
"""

# The listing lets go of the GIL; the threads call it without end.
RESULT_STORE = """
import vantrel.core.simstore as simstore
listed = threading.Semaphore(0)
def work():
    simstore.load_simulation_result("none")
    listed.release()
    while True:
        simstore.load_simulation_result("none")
"""


def status_peer(request):
    server = request.getfixturevalue("drc_server")
    endless = Reply(body="RUNNING ", endless=True, trickle=0.001)
    server.set_status_script([endless])
    server.set_status_script([endless], json=False)
    return server.url, server.wait_for


def intake_peer(request):
    server = request.getfixturevalue("intake_server")
    server.trickle_interval = 0.001  # the answer's head, a byte at a time
    server.hold.clear()
    return server.url, server.wait_for


# Each case: the peer (or none), the child's set-up, how the child knows its threads are inside
# (else the peer tells), and the requests each child has in flight then.
CASES = {
    "status requests": (status_peer, STATUS, "", 2),
    "telemetry posts": (intake_peer, TELEMETRY, "", 3),
    "result store listing": (None, RESULT_STORE, "listed.acquire(); listed.acquire()", 0),
}
RUNS = 4


@pytest.mark.parametrize("case", CASES)
def test_exit_with_daemon_threads_inside_our_calls(case, request, tmp_path):
    peer, setup, inside, in_flight = CASES[case]
    url, wait_for = peer(request) if peer else ("", None)
    code = CHILD.format(setup=setup.format(url=url), inside=inside)
    children = [start_snippet(code, cwd=tmp_path, stdin=subprocess.PIPE) for _ in range(RUNS)]
    try:
        if wait_for:
            wait_for(in_flight * RUNS, timeout=60)
        ended = [child.communicate("\n", timeout=60) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()
    codes = [child.returncode for child in children]
    assert codes == [0] * RUNS and not any(err for _, err in ended), (codes, ended)
