"""Sample cells that show how components are composed."""
