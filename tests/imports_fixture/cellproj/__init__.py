"""Cell package of the import fixture project."""

LOADS = 1
