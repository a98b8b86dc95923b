"""Cells in a module whose code fails at import."""

import orbisk


@orbisk.cell
def bad_a() -> orbisk.Component:
    return orbisk.Component()


@orbisk.cell
def bad_b() -> orbisk.Component:
    return orbisk.Component()


raise RuntimeError("broken on purpose")
