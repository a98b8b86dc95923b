pytest_plugins = ["host_testing.fixtures"]

# Plots draw off screen.
import os  # noqa: E402

os.environ.setdefault("MPLBACKEND", "Agg")
