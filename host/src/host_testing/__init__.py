"""Test support for suites built on the host stand-ins.

Enable the fixtures with ``pytest_plugins = ["host_testing.fixtures"]`` in a conftest.
"""
