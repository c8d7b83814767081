# Everything runs from a fresh clone: `make test` and `make demo` install what
# they need (GoogleTest from Debian, a local venv with the Python tools).

PYTHON_SYSTEM ?= python3
VENV          ?= .venv
PYTHON        := $(VENV)/bin/python
CMAKE         := $(VENV)/bin/cmake
CTEST         := $(VENV)/bin/ctest
BUILD         ?= build
SUDO          := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: test cpp-test py-test module deps clean

test: cpp-test py-test

deps: /usr/include/gtest/gtest.h

/usr/include/gtest/gtest.h:
	$(SUDO) apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq libgtest-dev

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

# The module and the simulator, built and installed into the venv as a user's
# `pip install .` would.
module: $(VENV)/.ready
	$(PYTHON) -m pip install -q --no-build-isolation .

py-test: module
	$(PYTHON) -m pytest -q tests/python tests/simulator

clean:
	rm -rf $(BUILD) $(VENV)
