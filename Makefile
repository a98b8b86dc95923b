# Set-up and test entry points; every target creates .venv on first use.
# The first interpreter that really runs 3.12 (a pyenv shim may exist without it).
PYTHON_312 := $(shell for p in python3.12 $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12*/bin/python3.12; do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12); print(sys.executable)' 2>/dev/null && break; done)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: test bench install clean graphviz demo

$(PY):
	@test -n "$(PYTHON_312)" || { echo "error: Python 3.12 not found (install python3.12 or a pyenv 3.12)" >&2; exit 1; }
	$(PYTHON_312) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# Build requirements live in the venv so the build directory stays valid between runs.
install: $(PY)
	$(PIP) install -q "scikit-build-core>=0.10" "pybind11>=3.0" "cmake>=3.26" ninja
	$(PIP) install -q -e host
	$(PIP) install -q --no-build-isolation -C cmake.define.VANTREL_TEST_MODULES=ON ".[test]"

# The plot tests run the real Graphviz layout programs.
graphviz:
	@if ! command -v dot >/dev/null 2>&1 || ! command -v neato >/dev/null 2>&1; then \
		if [ "$$(id -u)" = 0 ]; then apt-get update && apt-get install -y graphviz; \
		else echo "error: Graphviz (dot, neato) is missing: install the Debian package graphviz" \
			"(apt-get install -y graphviz) as root, then run make test again" >&2; exit 1; fi; \
	fi

test: install graphviz
	MPLBACKEND=Agg $(PY) -m pytest -q

# Registers the example project's cells and builds them all (its build/ directory is ignored by git).
demo: install
	MPLBACKEND=Agg $(PY) examples/demo_chip/build_demo.py

# One table of every bench/bench_*.py (or only those named: make bench BENCH="calls depgraph").
bench: install
	$(PY) bench/run.py $(BENCH)

clean:
	rm -rf build
