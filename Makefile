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

.PHONY: all module test test-sanitize test-valgrind demo bench fuzz fuzz-build install clean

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
# They need the module and the checks that some of them import (ztcheck).
VALGRIND := valgrind -q --error-exitcode=99 --suppressions=tools/valgrind-python.supp
test-valgrind: $(BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS) ztrel ztcheck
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

# The libFuzzer target (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# over the engine and module sources, with an embedded interpreter; built
# apart from CMake so that the other targets never need clang.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_CXX ?= clang++
# The interpreter's include and library directories, asked only when used.
FUZZ_PY = $(shell $(PYTHON) -c "import sysconfig as s; print(s.get_paths()['include'] + ' ' + s.get_config_var('LIBDIR'))")
FUZZ_CXXFLAGS = -std=c++17 -g -O1 -fno-omit-frame-pointer -fno-strict-aliasing -Wall -Wextra \
    $(if $(filter ON,$(WERROR)),-Werror) \
    -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -Iengine -Imodule -isystem $(word 1,$(FUZZ_PY))
FUZZ_SOURCES := $(wildcard engine/*.cpp module/*.cpp) fuzz/fuzz_ztrel.cpp
FUZZ_OBJECTS := $(patsubst %.cpp,$(FUZZ_BUILD)/%.o,$(FUZZ_SOURCES))

$(FUZZ_BUILD)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) -fsanitize=fuzzer-no-link -MMD -MP \
	    -DZT_FUZZ_HARNESS='"$(abspath fuzz/harness.py)"' -c $< -o $@

$(FUZZ_BUILD)/fuzz_ztrel: $(FUZZ_OBJECTS)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) -fsanitize=fuzzer $^ -o $@ \
	    -L$(word 2,$(FUZZ_PY)) -lpython2.7 -Wl,-rpath,$(word 2,$(FUZZ_PY))

-include $(FUZZ_OBJECTS:.o=.d)

fuzz-build:
	@$(MAKE) --no-print-directory -j$(JOBS) $(FUZZ_BUILD)/fuzz_ztrel

# Runs the target for FUZZ_SECONDS from the checked-in seed corpus (the
# inputs it adds go to $(FUZZ_BUILD)/corpus); any finding (crash, failed
# check, timeout) ends it non-zero and is kept in $(FUZZ_BUILD)/findings.  Each job
# logs to $(FUZZ_BUILD)/fuzz-N.log; the last status line of each is shown.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/findings
	@cd $(FUZZ_BUILD) && rm -f fuzz-*.log && \
	if ./fuzz_ztrel -max_total_time=$(FUZZ_SECONDS) -max_len=512 -timeout=10 \
	    -rss_limit_mb=4096 -artifact_prefix=findings/ \
	    -jobs=$(FUZZ_JOBS) -workers=$(FUZZ_JOBS) corpus $(abspath fuzz/corpus) >/dev/null 2>&1; \
	then for f in fuzz-*.log; do grep '^#[0-9]' $$f | tail -n 1; done; \
	else tail -n 40 fuzz-*.log; echo "fuzz: findings in $(FUZZ_BUILD)/findings"; exit 1; fi

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
