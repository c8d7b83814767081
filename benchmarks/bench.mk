# `make bench`: the module against its C++ floor and a pyserial client, the
# call path without I/O, time-out accuracy, memory growth, the cost of an
# opening with its low-latency request (on the emulated UART) and how soon
# Ctrl-C ends a waiting call; the module's read_encoder and set_speed against
# a reference client that does the least any client can (reference_client.cpp).
# Prints a table and writes $(BUILD)/bench/results.json; then the system calls
# per exchange, counted by strace (syscalls_per_exchange.py; with
# BENCH_BASELINE_PYTHON another build's beside them); then the exchange trace's cost, off and on
# (trace_cost.py, and link_overhead.cpp without I/O), what a command
# costs per exchange (command_cost.py; BENCH_BASELINE_PYTHON=another venv's
# python puts another build beside it), what a failed call costs the
# next one (failure_cost.py), and how long torquill follow and decode
# take over long traces (trace_tools.py; BENCH_BASELINE_REF=a commit to
# compare follow with, main by default), and what a refused speed costs from
# Python beside the build of REFUSAL_BASELINE (refusal_cost.py; `make
# bench-refusal` runs that part alone). Included from the top Makefile.

BENCH_BUILD := $(BUILD)/bench
BENCH_CXX   ?= g++
BENCH_FLAGS := -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast -Isrc

.PHONY: bench bench-refusal

# The commit the refusal's cost is held against, built from `git archive`
# into a venv of its own (no worktree is made).
REFUSAL_BASELINE     ?= 4055108
REFUSAL_BASELINE_DIR := $(abspath $(BENCH_BUILD))/baseline-$(REFUSAL_BASELINE)

$(REFUSAL_BASELINE_DIR)/.venv/.module:
	rm -rf $(REFUSAL_BASELINE_DIR)
	mkdir -p $(REFUSAL_BASELINE_DIR)
	git archive $(REFUSAL_BASELINE) | tar -x -C $(REFUSAL_BASELINE_DIR)
	cd $(REFUSAL_BASELINE_DIR) && $(PYTHON_SYSTEM) -m venv .venv && \
	    .venv/bin/python -m pip install -q -r requirements-dev.txt && \
	    .venv/bin/python -m pip install -q --no-build-isolation .
	touch $@

bench-refusal: module $(BENCH_BUILD)/responder $(REFUSAL_BASELINE_DIR)/.venv/.module
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) $(PYTHON) benchmarks/refusal_cost.py --python $(REFUSAL_BASELINE_DIR)/.venv/bin/python

$(BENCH_BUILD)/%: benchmarks/%.cpp benchmarks/timed_exchanges.h src/torquill/crc16.h
	@mkdir -p $(BENCH_BUILD)
	$(BENCH_CXX) $(BENCH_FLAGS) -o $@ $<

# The link alone, from the library's sources, against an in-memory port.
LINK_SOURCES := $(filter-out src/torquill/serial_port_windows.cpp,$(wildcard src/torquill/*.cpp))
$(BENCH_BUILD)/link_overhead: benchmarks/link_overhead.cpp $(LINK_SOURCES) $(wildcard src/torquill/*.h include/torquill/*.h)
	@mkdir -p $(BENCH_BUILD)
	$(BENCH_CXX) $(BENCH_FLAGS) -Iinclude -Isrc/torquill -DTORQUILL_STATIC -o $@ $< $(LINK_SOURCES) -pthread

$(VENV)/.bench-ready: benchmarks/requirements.txt $(VENV)/.ready
	$(PYTHON) -m pip install -q -r benchmarks/requirements.txt
	touch $@

# strace counts the system calls of an exchange (syscalls_per_exchange.py).
/usr/bin/strace:
	$(APT_GET) update -qq
	$(APT_GET) install -y -qq strace

bench: module $(REFUSAL_BASELINE_DIR)/.venv/.module $(VENV)/.bench-ready $(BENCH_BUILD)/responder $(BENCH_BUILD)/floor_client $(BENCH_BUILD)/reference_client $(BENCH_BUILD)/link_overhead $(EMULATED_UART) /usr/bin/strace
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) EMULATED_UART_LIBRARY=$(EMULATED_UART) $(PYTHON) benchmarks/run_benchmarks.py --json $(BENCH_BUILD)/results.json
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) $(PYTHON) benchmarks/syscalls_per_exchange.py $(foreach p,$(BENCH_BASELINE_PYTHON),--python $(p))
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) $(PYTHON) benchmarks/trace_cost.py
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) $(PYTHON) benchmarks/command_cost.py $(foreach p,$(BENCH_BASELINE_PYTHON),--python $(p))
	$(PYTHON) benchmarks/failure_cost.py
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) $(PYTHON) benchmarks/refusal_cost.py --python $(REFUSAL_BASELINE_DIR)/.venv/bin/python
	$(PYTHON) benchmarks/trace_tools.py --baseline $(or $(BENCH_BASELINE_REF),main)
	@echo; echo "The link alone, no I/O: ns per exchange against an in-memory port"
	$(BENCH_BUILD)/link_overhead
