# Top-level driver: finds the interpreters, configures CMake underneath, runs
# the tests.  PYTHON=<interpreter> (a path, a command, or a version such as
# 3.12) chooses one; PYTHON2=/path/to/python2.7 is its old spelling.  Each
# interpreter builds in a folder of its own: build/ for 2.7, build-py<version>
# (build-py3.11.7) for a Python 3, with -sanitize and -fuzz beside it.
#
# With no interpreter named: demo, bench, install, all and module use a 2.7
# when one is found and a Python 3 otherwise; test, test-sanitize,
# test-valgrind and fuzz run with a 2.7 and with the newest Python 3 found;
# test-all runs the tests with every 2.7 and 3.8 to 3.13 found.
FIND := tools/find-python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR := $(if $(filter true,$(CI)),ON,OFF)
PER_INTERPRETER := all module test test-sanitize test-valgrind demo bench install fuzz fuzz-build
ONE_INTERPRETER := all module demo bench install fuzz-build
EACH_INTERPRETER := test test-sanitize test-valgrind fuzz

.PHONY: $(PER_INTERPRETER) test-all clean

ifeq ($(strip $(PYTHON)$(PYTHON2)),)

# ---- no interpreter named: choose, then run make again with PYTHON set ----

# Runs target $(1) once with each interpreter that `find-python $(2)` lists,
# saying which; every run goes ahead, and the failed ones are named at the end.
define each
	@tools/setup-host $(if $(filter test-valgrind,$(1)),valgrind) $(if $(filter fuzz,$(1)),fuzz) \
	    $$($(FIND) $(2) 2>/dev/null)
	@list=$$($(FIND) $(2)) || exit 1; failed=""; \
	for p in $$list; do \
	    echo "==> make $(1) with $$p"; \
	    $(MAKE) --no-print-directory $(1) PYTHON=$$p || failed="$$failed $$p"; \
	done; \
	if [ -n "$$failed" ]; then echo "make $(1) failed with:$$failed"; exit 1; fi
endef

$(EACH_INTERPRETER):
	$(call each,$@,test)

test-all:
	$(call each,test,all)

$(ONE_INTERPRETER):
	@p=$$($(FIND)) || exit 1; echo "==> make $@ with $$p"; \
	$(MAKE) --no-print-directory $@ PYTHON=$$p

clean:
	rm -rf build build-sanitize build-fuzz build-py*

else

# ---- one interpreter ----

# The interpreter itself; PYTHON (command line or environment) or PYTHON2
# goes to the finder, which checks it.
PY := $(shell PYTHON='$(PYTHON)' PYTHON2='$(PYTHON2)' $(FIND) 2>&1)
ifneq ($(findstring error:,$(PY)),)
$(error $(PY))
endif
# Its version, and what the fuzz target links: include and library
# directories, the library's name.
PY_INFO := $(shell $(PY) -c "import sys, sysconfig as s; v = s.get_config_var; \
    print('%d.%d.%d' % sys.version_info[:3]); print(s.get_paths()['include']); \
    print(v('LIBDIR')); print(v('LDVERSION') or v('VERSION'))")
PY_VERSION := $(word 1,$(PY_INFO))
PY_MAJOR := $(firstword $(subst ., ,$(PY_VERSION)))

BUILD ?= $(if $(filter 2,$(PY_MAJOR)),build,build-py$(PY_VERSION))
SANITIZE_BUILD ?= $(BUILD)-sanitize
CMAKE_FLAGS := -DZT_PYTHON=$(PY) -DZT_WERROR=$(WERROR)
SETUP = @tools/setup-host $(PY)

all: $(BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS)

$(BUILD)/Makefile: CMakeLists.txt
	$(SETUP)
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

# The extension module alone (build/ztrel.so).
module: $(BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS) ztrel

test: all
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

$(SANITIZE_BUILD)/Makefile: CMakeLists.txt
	$(SETUP)
	@cmake -S . -B $(SANITIZE_BUILD) $(CMAKE_FLAGS) -DZT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null

test-sanitize: $(SANITIZE_BUILD)/Makefile
	@$(MAKE) --no-print-directory -C $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j$(JOBS)

# The Python suites under valgrind; any report not suppressed fails the run.
# On 3 the interpreter's allocator is plain malloc, and the suites that do
# not run there yet (tools/py3-pending-suites) are left out.  They need the
# module and the checks that some of them import (ztcheck).
VALGRIND := valgrind -q --error-exitcode=99 --suppressions=tools/valgrind-python.supp
VALGRIND_ENV := PYTHONPATH=$(BUILD) PYTHONDONTWRITEBYTECODE=1 $(if $(filter 3,$(PY_MAJOR)),PYTHONMALLOC=malloc)
VALGRIND_SUITES := $(filter-out $(if $(filter 3,$(PY_MAJOR)),$(shell grep -v '^\#' tools/py3-pending-suites)),\
    $(wildcard tests/python/test_*.py))
test-valgrind: $(BUILD)/Makefile
	@tools/setup-host valgrind $(PY)
	@$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS) ztrel ztcheck
	@set -e; for t in $(VALGRIND_SUITES); do \
	    echo "valgrind: $$t"; \
	    $(VALGRIND_ENV) $(VALGRIND) $(PY) $$t -q; \
	done

demo: module
	PYTHONPATH=$(BUILD) $(PY) examples/demo.py

# make bench BENCH_ARGS="--quick" (or case names) runs a subset.
bench: module
	PYTHONPATH=$(BUILD) $(PY) bench/bench.py $(BENCH_ARGS)

# Installs ztrel for this interpreter with pip (setup.py), offline, with the
# setuptools and wheel already there; PIP_FLAGS=--user for a per-user install.
# A Python 3 installs into the virtual environment it runs in (tools/make-venv).
install:
	$(PY) -m pip install --no-index --no-build-isolation --disable-pip-version-check $(PIP_FLAGS) .

# The libFuzzer target (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# over the engine and module sources, with an embedded interpreter; built
# apart from CMake so that the other targets never need clang.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_CXX ?= clang++
FUZZ_CXXFLAGS = -std=c++17 -g -O1 -fno-omit-frame-pointer -fno-strict-aliasing -Wall -Wextra \
    $(if $(filter ON,$(WERROR)),-Werror) \
    -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -Iengine -Imodule -isystem $(word 2,$(PY_INFO))
FUZZ_SOURCES := $(wildcard engine/*.cpp module/*.cpp) fuzz/fuzz_ztrel.cpp
FUZZ_OBJECTS := $(patsubst %.cpp,$(FUZZ_BUILD)/%.o,$(FUZZ_SOURCES))

$(FUZZ_BUILD)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) -fsanitize=fuzzer-no-link -MMD -MP \
	    -DZT_FUZZ_HARNESS='"$(abspath fuzz/harness.py)"' -c $< -o $@

$(FUZZ_BUILD)/fuzz_ztrel: $(FUZZ_OBJECTS)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) -fsanitize=fuzzer $^ -o $@ \
	    -L$(word 3,$(PY_INFO)) -lpython$(word 4,$(PY_INFO)) -Wl,-rpath,$(word 3,$(PY_INFO))

-include $(FUZZ_OBJECTS:.o=.d)

fuzz-build:
	@tools/setup-host fuzz $(PY)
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

test-all:
	@$(MAKE) --no-print-directory test

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)

endif
