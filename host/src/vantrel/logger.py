"""The system's logger."""

import logging


def get_logger() -> logging.Logger:
    # No handler and no level here: records go to the root logger, where the host
    # (or pytest's caplog) decides what to do with them.
    return logging.getLogger("vantrel")
