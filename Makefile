# Set-up and test entry points; every target creates .venv on first use.
# The first interpreter that really runs 3.12 (a pyenv shim may exist without it).
PYTHON_312 := $(shell for p in python3.12 $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12*/bin/python3.12; do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12); print(sys.executable)' 2>/dev/null && break; done)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: test bench install clean

$(PY):
	@test -n "$(PYTHON_312)" || { echo "error: Python 3.12 not found (install python3.12 or a pyenv 3.12)" >&2; exit 1; }
	$(PYTHON_312) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# Build requirements live in the venv so the build directory stays valid between runs.
install: $(PY)
	$(PIP) install -q "scikit-build-core>=0.10" "pybind11>=3.0" "cmake>=3.26" ninja
	$(PIP) install -q -e host
	$(PIP) install -q --no-build-isolation -C cmake.define.VANTREL_TEST_MODULES=ON ".[test]"

test: install
	$(PY) -m pytest -q

# One table of every bench/bench_*.py (or only those named: make bench BENCH="calls depgraph").
bench: install
	$(PIP) install -q --no-build-isolation -C cmake.define.VANTREL_TEST_MODULES=ON ".[test,bench]"
	$(PY) bench/run.py $(BENCH)

clean:
	rm -rf build
