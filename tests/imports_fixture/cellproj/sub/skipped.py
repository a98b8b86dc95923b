"""Listed in the project's ignore list."""

raise RuntimeError("an ignored file was imported")
