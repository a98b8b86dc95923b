"""Cells of the demo chip."""
