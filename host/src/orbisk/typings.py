"""Type aliases shared by the library's signatures."""

import os
from collections.abc import Sequence

PathType = str | os.PathLike[str]
ConnectivitySpec = Sequence[tuple[str, ...]]
