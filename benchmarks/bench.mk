# `make bench`: the module against its C++ floor and a pyserial client, the
# call path without I/O, time-out accuracy, memory growth, the cost of an
# opening with its low-latency request (on the emulated UART) and how soon
# Ctrl-C ends a waiting call. Prints a table and writes
# $(BUILD)/bench/results.json; then the exchange trace's cost, off and on
# (trace_cost.py). Included from the top Makefile.

BENCH_BUILD := $(BUILD)/bench
BENCH_CXX   ?= g++
BENCH_FLAGS := -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast -Isrc

.PHONY: bench

$(BENCH_BUILD)/%: benchmarks/%.cpp src/torquill/crc16.h
	@mkdir -p $(BENCH_BUILD)
	$(BENCH_CXX) $(BENCH_FLAGS) -o $@ $<

$(VENV)/.bench-ready: benchmarks/requirements.txt $(VENV)/.ready
	$(PYTHON) -m pip install -q -r benchmarks/requirements.txt
	touch $@

bench: module $(VENV)/.bench-ready $(BENCH_BUILD)/responder $(BENCH_BUILD)/floor_client $(EMULATED_UART)
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) EMULATED_UART_LIBRARY=$(EMULATED_UART) $(PYTHON) benchmarks/run_benchmarks.py --json $(BENCH_BUILD)/results.json
	TORQUILL_BENCH_BUILD=$(BENCH_BUILD) $(PYTHON) benchmarks/trace_cost.py
