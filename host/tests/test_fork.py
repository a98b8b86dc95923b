"""The stand-ins in a child of fork: locks other threads held are free, and connections are its own."""

import pytest

from host_testing.fixtures import forked_beside_lock, run_snippet


@pytest.mark.parametrize(("module", "lock", "call"), [
    ("vantrel.vantrel", "_lock", "lambda ide: ide.get_ws_port()"),
    ("vantrel.vantrel", "_send_lock", "lambda ide: ide.send_message('x')"),
    ("vantrel.settings", "_lock", "lambda settings: settings.reset()"),
    ("vantrel.core.database", "_lock", "lambda database: database.open_database(':memory:')"),
])
def test_a_lock_another_thread_holds_is_free_in_a_child_of_fork(module, lock, call):
    assert forked_beside_lock(module, lock, call) == 0


SENDS_AROUND_A_FORK = """
import vantrel.vantrel as ide
from host_testing.fixtures import fork_beside

ide.set_ws_port(PORT)
ide.send_message("parent before")
print(fork_beside(lambda ready, release: ready.set(), lambda: ide.send_message("child")))
ide.send_message("parent after")
"""


def test_a_child_of_fork_sends_on_its_own_connection(ide_server):
    done = run_snippet(f"PORT = {ide_server.port}\n" + SENDS_AROUND_A_FORK)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stderr
    # On the parent's connection the child's frame broke the parent's next one.
    assert sorted(ide_server.wait_for(3)) == ["child", "parent after", "parent before"]
