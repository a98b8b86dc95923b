"""The system's logger."""

import logging


# No handler and no level here: records go to the root logger, where the host
# (or pytest's caplog) decides what to do with them. logging keeps one logger per name, so
# fetching it once gives the object every later getLogger("vantrel") would.
_LOGGER = logging.getLogger("vantrel")


def get_logger() -> logging.Logger:
    return _LOGGER
