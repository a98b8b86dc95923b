"""A cell module whose code fails at import."""

raise RuntimeError("broken on purpose")
