# Set-up and test entry points; every target creates .venv on first use.
# The first interpreter that really runs 3.12 (a pyenv shim may exist without it).
PYTHON_312 := $(shell for p in python3.12 $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12*/bin/python3.12; do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12); print(sys.executable)' 2>/dev/null && break; done)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: test test-asan bench install clean graphviz demo

$(PY):
	@test -n "$(PYTHON_312)" || { echo "error: Python 3.12 not found (install python3.12 or a pyenv 3.12)" >&2; exit 1; }
	$(PYTHON_312) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# Our own builds add the test probe and treat warnings as errors; a user's `pip install .` does neither.
# They keep their own build directory, so switching between the two recompiles nothing.
DEV_BUILD := -C build-dir=build/dev/{wheel_tag} \
	-C cmake.define.VANTREL_TEST_MODULES=ON -C cmake.define.VANTREL_WERROR=ON

# Build requirements live in the venv so the build directory stays valid between runs.
install: $(PY)
	$(PIP) install -q "scikit-build-core>=0.10" "pybind11>=3.0" "cmake>=3.26" ninja
	$(PIP) install -q -e host
	$(PIP) install -q --no-build-isolation $(DEV_BUILD) ".[test]"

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

# The suite against a build with the address and undefined-behaviour sanitizers, in its own build
# directory. The interpreter itself is not instrumented, so the sanitizer runtimes are preloaded;
# leak detection is off (the interpreter keeps objects until exit); any report ends the run.
ASAN_DIR := build/asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1
ASAN_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:suppressions=$(CURDIR)/.ci/asan.supp:log_path=$(CURDIR)/$(ASAN_DIR)/report \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(ASAN_DIR)/report \
	PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/install

test-asan: install graphviz
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE= \
		-DCMAKE_CXX_FLAGS="$(SANITIZE)" -DVANTREL_TEST_MODULES=ON -DVANTREL_WERROR=ON \
		-DPython_EXECUTABLE=$(CURDIR)/$(PY) \
		-Dpybind11_DIR="$$($(PY) -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
		-DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ASAN_DIR)/install/vantrel/core \
		-DSKBUILD_PLATLIB_DIR=$(CURDIR)/$(ASAN_DIR)/install > /dev/null
	$(VENV)/bin/cmake --build $(ASAN_DIR)
	$(VENV)/bin/cmake --install $(ASAN_DIR) > /dev/null
	env $(ASAN_ENV) $(PY) -c 'import vantrel.core.lazy as m; assert "/$(ASAN_DIR)/" in m.__file__, m.__file__'
	rm -f $(ASAN_DIR)/report.*
	env $(ASAN_ENV) MPLBACKEND=Agg $(PY) -m pytest -q -p no:cacheprovider || { cat $(ASAN_DIR)/report.* 2>/dev/null; exit 1; }
	@! ls $(ASAN_DIR)/report.* 2>/dev/null || { cat $(ASAN_DIR)/report.*; exit 1; }

# One table of every bench/bench_*.py (or only those named: make bench BENCH="calls depgraph").
bench: install
	$(PIP) install -q --no-build-isolation $(DEV_BUILD) ".[test,bench]"
	$(PY) bench/run.py $(BENCH)

clean:
	rm -rf build
