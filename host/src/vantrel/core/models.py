"""Model registration: a recorder of the calls the system makes."""

__all__ = ["calls", "register_models"]

calls: list[tuple] = []


def register_models(graph, /, reload=True) -> None:
    """Record ``(graph, reload)``; nothing else happens."""
    calls.append((graph, reload))
