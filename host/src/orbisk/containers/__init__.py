"""Container cells: functions that wrap another component. None are shipped yet."""
