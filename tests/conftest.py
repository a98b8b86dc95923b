pytest_plugins = ["host_testing.fixtures"]
