# Top-level driver: finds Python 2.7, configures CMake underneath, runs the tests.
# Override the interpreter with PYTHON2=/path/to/python2.7.
# PYTHON2 (command line or environment) goes to the finder, which checks it.
PYTHON := $(shell PYTHON2='$(PYTHON2)' tools/find-python2 2>&1)
ifneq ($(findstring error:,$(PYTHON)),)
$(error $(PYTHON))
endif

BUILD ?= build
SANITIZE_BUILD ?= $(BUILD)-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR := $(if $(filter true,$(CI)),ON,OFF)
CMAKE_FLAGS := -DPYTHON2=$(PYTHON) -DZT_WERROR=$(WERROR)

.PHONY: all module test test-sanitize test-valgrind demo bench install clean

all: $(BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS)

$(BUILD)/Makefile: CMakeLists.txt
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

# The extension module alone (build/ztrel.so).
module: $(BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS) ztrel

test: all
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

$(SANITIZE_BUILD)/Makefile: CMakeLists.txt
	@cmake -S . -B $(SANITIZE_BUILD) $(CMAKE_FLAGS) -DZT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null

test-sanitize: $(SANITIZE_BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j$(JOBS)

# The Python suites under valgrind; any report not suppressed fails the run.
VALGRIND := valgrind -q --error-exitcode=99 --suppressions=tools/valgrind-python.supp
test-valgrind: module
	@set -e; for t in tests/python/test_*.py; do \
	    echo "valgrind: $$t"; \
	    PYTHONPATH=$(BUILD) PYTHONDONTWRITEBYTECODE=1 $(VALGRIND) $(PYTHON) $$t -q; \
	done

demo: module
	PYTHONPATH=$(BUILD) $(PYTHON) examples/demo.py

# make bench BENCH_ARGS="--quick" (or case names) runs a subset.
bench: module
	PYTHONPATH=$(BUILD) $(PYTHON) bench/bench.py $(BENCH_ARGS)

# Installs ztrel for this interpreter with pip (setup.py); PIP_FLAGS=--user
# for a per-user install.
install:
	$(PYTHON) -m pip install --no-index --disable-pip-version-check $(PIP_FLAGS) .

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
