# Top-level driver: finds Python 2.7, configures CMake underneath, runs the tests.
# Override the interpreter with PYTHON2=/path/to/python2.7.
PYTHON2 := $(shell tools/find-python2)
ifeq ($(PYTHON2),)
$(error no Python 2.7 interpreter found; set PYTHON2=/path/to/python2.7)
endif

BUILD ?= build
SANITIZE_BUILD ?= $(BUILD)-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR := $(if $(filter true,$(CI)),ON,OFF)
CMAKE_FLAGS := -DPYTHON2=$(PYTHON2) -DZT_WERROR=$(WERROR)

.PHONY: all module test test-sanitize test-valgrind demo bench clean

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
	    PYTHONPATH=$(BUILD) PYTHONDONTWRITEBYTECODE=1 $(VALGRIND) $(PYTHON2) $$t -q; \
	done

demo: module
	PYTHONPATH=$(BUILD) $(PYTHON2) examples/demo.py

bench: module
	PYTHONPATH=$(BUILD) $(PYTHON2) bench/bench.py

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
