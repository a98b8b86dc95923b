"""Telemetry: the cost of one tracked entry on the caller's thread, against the standard logging call.

No post happens inside the targeted loops (the buffer limit is raised and the buffer emptied
between rounds); a last, untargeted row adds the 1-in-50 post to a loopback fake service.
"""

import logging
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

import vantrel.core.telemetry as telemetry  # noqa: E402
from host_testing.intake_server import FakeIntakeServer  # noqa: E402

N = 2000


class FormattingHandler(logging.Handler):
    """Formats every record, traceback included, and keeps nothing."""

    def emit(self, record):
        self.format(record)


def quiet_logger(name, handler):
    logger = logging.getLogger(name)
    logger.handlers[:] = [handler]
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    return logger


def raised():
    try:
        {}["missing"]
    except KeyError as error:
        return error


def run():
    telemetry._enabled = True
    telemetry.MAX_BUFFER_SIZE = 10**9
    null_logger = quiet_logger("bench.telemetry.null", logging.NullHandler())
    formatting_logger = quiet_logger("bench.telemetry.format", FormattingHandler())
    error = raised()

    def track_warning():
        telemetry._buffer.clear()
        for _ in range(N):
            telemetry.track_warning("disk almost full", {"free_mb": 12})

    def log_warning():
        for _ in range(N):
            null_logger.warning("disk almost full", extra={"free_mb": 12})

    def track_error():
        telemetry._buffer.clear()
        for _ in range(N):
            telemetry.track_error(error)

    def log_error():
        for _ in range(N):
            formatting_logger.error("failed", exc_info=error)

    warning = harness.interleaved(track_warning, log_warning, repeat=7)
    failure = harness.interleaved(track_error, log_error, repeat=7)

    with FakeIntakeServer() as server:
        telemetry.INTAKE_URL = server.url
        telemetry.MAX_BUFFER_SIZE = 50
        telemetry._buffer.clear()
        posting = harness.best_of(lambda: [telemetry.track_warning("disk almost full", {"free_mb": 12})
                                           for _ in range(500)], repeat=3) / 500
    telemetry._enabled = False
    telemetry._buffer.clear()
    return [
        harness.Row("telemetry: track_warning, no post", warning[0] / N, warning[1] / N,
                    "logger.warning, NullHandler", 3),
        harness.Row("telemetry: track_error, no post", failure[0] / N, failure[1] / N,
                    "logger.error(exc_info), formatting handler", 3),
        harness.Row("telemetry: track_warning with the 1-in-50 post (loopback)", posting),
    ]


if __name__ == "__main__":
    harness.main(run)
