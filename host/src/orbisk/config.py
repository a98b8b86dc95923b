"""Library-wide policies, stored for callers that set or read them."""

from types import SimpleNamespace

CONF = SimpleNamespace(on_collision="error", on_placer_error="error")
