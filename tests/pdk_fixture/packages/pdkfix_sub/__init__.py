"""A PDK package whose PDK lives only in its .pdk submodule."""

from pdkfix_sub import pdk  # noqa: F401  (loads the submodule; PDK is not re-exported)

EXECUTIONS = globals().get("EXECUTIONS", 0) + 1
