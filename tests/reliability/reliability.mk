# Reliability checks: fault injection, the other end gone, argument fuzzing,
# threads, descriptors and memory, sanitizers, valgrind, strict warnings and
# clang-tidy, summed up in one table of figures (docs/reliability.md).
#
#   make reliability         the full run, as recorded in docs/reliability.md
#   make reliability-quick   the short form that `make test` runs in CI
#
# Included from the top Makefile, which defines PYTHON, VENV, BUILD, SUDO and
# the targets `module` and `deps`.

RELIABILITY_OUT  := $(BUILD)/reliability
ASAN_VENV        := $(RELIABILITY_OUT)/venv-asan
ASAN_PYTHON      := $(ASAN_VENV)/bin/python
CLANG_TIDY       := clang-tidy-16
SCHEDULE_CLIENT  := $(RELIABILITY_OUT)/client/torquill_schedule_client
RELIABILITY_RUN   = $(PYTHON) tests/reliability/run_reliability.py \
                      --python $(PYTHON) --asan-python $(ASAN_PYTHON) --schedule-client $(SCHEDULE_CLIENT) \
                      --cmake $(VENV)/bin/cmake --ninja $(VENV)/bin/ninja --out $(RELIABILITY_OUT)
MODULE_SOURCES   := $(wildcard src/*/*.cpp src/*/*.h src/*/*.map) CMakeLists.txt pyproject.toml

.PHONY: reliability reliability-quick reliability-tools

reliability: module reliability-tools $(ASAN_VENV)/.module $(SCHEDULE_CLIENT)
	$(RELIABILITY_RUN) --mode full --clang-tidy $(CLANG_TIDY)

# clang-tidy is left to the full run: it alone takes minutes.
reliability-quick: module reliability-tools $(ASAN_VENV)/.module $(SCHEDULE_CLIENT)
	$(RELIABILITY_RUN) --mode quick --skip tidy

# The C++ client of the random schedules, with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer.
$(SCHEDULE_CLIENT): $(VENV)/.ready $(MODULE_SOURCES) $(wildcard include/torquill/*.h) tests/reliability/schedule_client.cpp
	$(VENV)/bin/cmake -S . -B $(RELIABILITY_OUT)/client -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORQUILL_BUILD_MODULE=OFF -DTORQUILL_BUILD_SCHEDULE_CLIENT=ON \
	    -DTORQUILL_WARNINGS_AS_ERRORS=ON -DTORQUILL_SANITIZE=address,undefined
	$(VENV)/bin/cmake --build $(RELIABILITY_OUT)/client --target torquill_schedule_client

# valgrind always; clang-tidy 16 for the full run (14, Debian's default,
# cannot read the C++20 library's <source_location>).
reliability-tools:
	@missing=""; \
	command -v valgrind >/dev/null || missing="$$missing valgrind"; \
	if [ "$(filter reliability,$(MAKECMDGOALS))" ]; then \
	    command -v $(CLANG_TIDY) >/dev/null || missing="$$missing $(CLANG_TIDY)"; fi; \
	if [ -n "$$missing" ]; then \
	    $(APT_GET) update -qq && \
	    $(APT_GET) install -y -qq $$missing; fi

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# venv and build directory of its own, so it never replaces the plain one.
$(ASAN_VENV)/.ready: requirements-dev.txt
	$(PYTHON_SYSTEM) -m venv $(ASAN_VENV)
	$(ASAN_PYTHON) -m pip install -q --upgrade pip
	$(ASAN_PYTHON) -m pip install -q -r requirements-dev.txt
	touch $@

$(ASAN_VENV)/.module: $(ASAN_VENV)/.ready $(MODULE_SOURCES)
	$(ASAN_PYTHON) -m pip install -q --no-build-isolation --force-reinstall --no-deps \
	    -Cbuild-dir=$(BUILD)/asan -Ccmake.build-type=RelWithDebInfo \
	    -Ccmake.define.TORQUILL_SANITIZE=address,undefined .
	touch $@

# ---- The reply fuzzer (tests/fuzz) ----------------------------------------
# libFuzzer with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# on the controller's replies, built by clang. The short form fuzzes a few
# seconds from the kept inputs alone; the long form minutes, from those and
# what its earlier runs added, then measures the library's coverage.
FUZZ_CLANGXX   := clang++-14
FUZZ_BUILD     := $(BUILD)/fuzz
FUZZ_COVERAGE  := $(BUILD)/fuzz-coverage
FUZZ_SOURCES   := $(wildcard src/torquill/* include/torquill/* tests/fuzz/*.cpp tests/fuzz/*.h) CMakeLists.txt
FUZZ_RUN        = $(PYTHON) tests/fuzz/run_fuzz.py --fuzzer $(FUZZ_BUILD)/torquill_reply_fuzzer
FUZZ_QUICK_SECONDS ?= 5
FUZZ_FULL_SECONDS  ?= 300

.PHONY: fuzz-quick fuzz-full fuzz-tools
reliability-quick: fuzz-quick
reliability: fuzz-full

fuzz-tools:
	@command -v $(FUZZ_CLANGXX) >/dev/null || { $(APT_GET) update -qq && \
	    $(APT_GET) install -y -qq $(patsubst clang++-%,clang-%,$(FUZZ_CLANGXX)); }

$(FUZZ_BUILD)/torquill_reply_fuzzer: $(FUZZ_SOURCES) | fuzz-tools $(VENV)/.ready
	CXX=$(FUZZ_CLANGXX) $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORQUILL_BUILD_FUZZERS=ON -DTORQUILL_SANITIZE=address,undefined \
	    -DTORQUILL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(FUZZ_BUILD) --target torquill_reply_fuzzer

# Source coverage, without the sanitizers: it only replays.
$(FUZZ_COVERAGE)/torquill_reply_fuzzer: $(FUZZ_SOURCES) | fuzz-tools $(VENV)/.ready
	CXX=$(FUZZ_CLANGXX) $(CMAKE) -S . -B $(FUZZ_COVERAGE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORQUILL_BUILD_FUZZERS=ON \
	    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
	    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate
	$(CMAKE) --build $(FUZZ_COVERAGE) --target torquill_reply_fuzzer

fuzz-quick: $(FUZZ_BUILD)/torquill_reply_fuzzer
	$(FUZZ_RUN) --seconds $(FUZZ_QUICK_SECONDS) --work $(RELIABILITY_OUT)/fuzz-quick --fresh

fuzz-full: $(FUZZ_BUILD)/torquill_reply_fuzzer $(FUZZ_COVERAGE)/torquill_reply_fuzzer
	$(FUZZ_RUN) --seconds $(FUZZ_FULL_SECONDS) --work $(RELIABILITY_OUT)/fuzz --coverage-fuzzer $(FUZZ_COVERAGE)/torquill_reply_fuzzer
