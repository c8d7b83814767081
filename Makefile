# Everything runs from a fresh clone: `make test` and `make demo` install what
# they need (GoogleTest from Debian, a local venv with the Python tools).

PYTHON_SYSTEM ?= python3
VENV          ?= .venv
PYTHON        := $(VENV)/bin/python
CMAKE         := $(VENV)/bin/cmake
CTEST         := $(VENV)/bin/ctest
BUILD         ?= build
SUDO          := $(if $(filter 0,$(shell id -u)),,sudo)
EMULATED_UART := $(abspath $(BUILD))/emulated_uart/libemulated_uart.so
# Every apt-get goes through this: it waits, bounded and saying so, while
# another package manager (the system's daily apt run) holds a lock.
APT_GET       := $(SUDO) bash $(abspath packaging/apt_get.sh)
# What the installed module is built from: an unchanged tree is not reinstalled.
MODULE_SOURCES := $(shell find src include simulator tools stubs cmake -type f -not -name '*.pyc' 2>/dev/null) \
                  pyproject.toml CMakeLists.txt

.PHONY: demo test check cpp-test cpp-clang-test py-test module deps wheel-check typecheck clean

# The main job: a simulated controller driven through a motion profile.
demo: module
	$(PYTHON) examples/demo.py

test: cpp-test cpp-clang-test cpp-package-test platform-prepare wheel-check typecheck reliability-quick py-test windows-test platform-test driver-test ros-test

# The inner loop: the C++ tests and the Python tests on this machine (a few minutes).
check: cpp-test py-test

deps: /usr/include/gtest/gtest.h

/usr/include/gtest/gtest.h:
	$(APT_GET) update -qq
	$(APT_GET) install -y -qq libgtest-dev

$(VENV)/.ready: requirements-dev.txt
	$(PYTHON_SYSTEM) -m venv $(VENV)
	$(PYTHON) -m pip install -q --upgrade pip
	$(PYTHON) -m pip install -q -r requirements-dev.txt
	touch $@

cpp-test: deps $(VENV)/.ready
	$(CMAKE) -S . -B $(BUILD)/cpp -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DTORQUILL_BUILD_TESTS=ON -DTORQUILL_BUILD_MODULE=OFF -DTORQUILL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(BUILD)/cpp
	$(CTEST) --test-dir $(BUILD)/cpp --output-on-failure

# The same with Debian's clang (clang 14 on Debian 12), which the library supports too.
CLANGXX ?= clang++-14
cpp-clang-test: deps $(VENV)/.ready
	command -v $(CLANGXX) >/dev/null || { $(APT_GET) update -qq && \
	    $(APT_GET) install -y -qq $(patsubst clang++-%,clang-%,$(CLANGXX)); }
	CXX=$(CLANGXX) $(CMAKE) -S . -B $(BUILD)/cpp-clang -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DTORQUILL_BUILD_TESTS=ON -DTORQUILL_BUILD_MODULE=OFF -DTORQUILL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(BUILD)/cpp-clang
	$(CTEST) --test-dir $(BUILD)/cpp-clang --output-on-failure

# The module and the simulator, built and installed into the venv as a user's
# `pip install .` would.
module: $(VENV)/.module

$(VENV)/.module: $(VENV)/.ready $(MODULE_SOURCES)
	$(PYTHON) -m pip install -q --no-build-isolation .
	touch $@

py-test: module $(EMULATED_UART)
	EMULATED_UART_LIBRARY=$(EMULATED_UART) $(PYTHON) -m pytest -q tests/python tests/simulator tests/cli tests/examples tests/adapter

# A pseudo-terminal with a UART's modem lines and serial flags, preloaded
# into the processes of tests/adapter (see tests/emulated_uart/emulated_uart.c).
$(EMULATED_UART): tests/emulated_uart/emulated_uart.c tests/emulated_uart/Makefile
	$(MAKE) -s -C tests/emulated_uart OUT=$(dir $@)

# The wheels a user installs: abi3 and manylinux_2_17 tags, abi3audit,
# exported symbols, C library versions, and one exchange from a fresh venv.
wheel-check: dist
	$(PYTHON) tests/wheel/check_wheel.py $(BUILD) dist/*manylinux*.whl

# The stubs agree with the built module; the examples and the torquill
# command type-check strictly.
typecheck: module
	$(PYTHON) -m mypy.stubtest torquill_python
	$(PYTHON) -m mypy --strict examples tools/torquill_cli

# Benchmarks, the reliability suite and the Windows build keep their targets beside their code.
-include benchmarks/bench.mk
-include tests/reliability/reliability.mk
-include packaging/windows/windows.mk
include packaging/dist.mk
include packaging/library.mk
include tests/consumer/consumer.mk
include tests/platforms/platforms.mk
include tests/drivers/drivers.mk
include tests/ros/ros.mk

# The platform tests mount /dev and /proc inside root filesystems in the build
# folder: everything is unmounted first, and nothing is deleted while any
# mount remains (rm would delete the host's device nodes through it).
clean:
	$(SUDO) bash tests/platforms/host_state.sh release $(BUILD)
	rm -rf --one-file-system $(BUILD) $(VENV) dist
