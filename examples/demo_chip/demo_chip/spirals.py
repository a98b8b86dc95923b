"""A cell that fails on purpose, so the demo shows a build error report."""

from orbisk import Component, cell


def _turns_fit(radius: float, turns: int, pitch: float) -> bool:
    return radius > turns * pitch


@cell
def tight_spiral(radius: float = 2.0, turns: int = 3, pitch: float = 1.0) -> Component:
    """Refuses geometry that cannot be drawn: the default radius is too small."""
    if not _turns_fit(radius, turns, pitch):
        raise ValueError(f"spiral radius {radius} is too small for {turns} turns at pitch {pitch}")
    return Component()
