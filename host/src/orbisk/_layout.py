"""The process-wide default layout.

Module execution is serialised by the import lock, so the layout is made once
even when several threads ask for it first at the same time.
"""

import pallumet

default_layout = pallumet.KernelLayout("DEFAULT")
