# The Windows build, cross-compiled with mingw-w64 and tested under Wine:
#   make windows-test    the C++ tests under Wine, the wheel's checks, and the
#                        Python tests in Windows CPython 3.11 and 3.13 against
#                        simulated controllers on COM ports
#   make windows-wheel   build/windows/dist/torquill_python-*-cp38-abi3-win_amd64.whl
# Everything it needs comes from Debian and PyPI; downloads are kept in
# $(BUILD)/downloads. See docs/windows.md.

WINDOWS_BUILD  := $(BUILD)/windows
WINDOWS_SDK    := $(BUILD)/windows-python-sdk
WINE_PREFIX    := $(BUILD)/wine
WINDOWS_WHEEL   = $(wildcard $(WINDOWS_BUILD)/dist/torquill_python-*-cp38-abi3-win_amd64.whl)
EMULATED_UART  := $(BUILD)/emulated_uart/libemulated_uart.so
WINE_SESSION   := tests/windows/wine_session.sh
WINDOWS_DEBS   := g++-mingw-w64-x86-64-posix wine wine64 googletest

.PHONY: windows-deps windows-build windows-wheel windows-wheel-check windows-cpp-test windows-py-test windows-test

windows-test: windows-cpp-test windows-wheel-check windows-py-test

windows-deps: /usr/bin/x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64 /usr/src/googletest/CMakeLists.txt

/usr/bin/x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64 /usr/src/googletest/CMakeLists.txt:
	$(APT_GET) update -qq
	$(APT_GET) install -y -qq $(WINDOWS_DEBS)

# CPython's Windows headers and python3.dll's export list, from Debian's python3.11 sources.
$(WINDOWS_SDK)/source.sha256: packaging/windows/python_sdk.py
	$(PYTHON) packaging/windows/python_sdk.py $(WINDOWS_SDK) $(BUILD)/downloads

windows-build: windows-deps $(VENV)/.ready $(WINDOWS_SDK)/source.sha256
	$(CMAKE) -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    --toolchain cmake/mingw-w64-x86_64.cmake -Wno-dev \
	    -DTORQUILL_BUILD_TESTS=ON -DTORQUILL_BUILD_MODULE=ON -DTORQUILL_WARNINGS_AS_ERRORS=ON \
	    -DTORQUILL_PYTHON_SDK=$(abspath $(WINDOWS_SDK))
	$(CMAKE) --build $(WINDOWS_BUILD)

windows-wheel: windows-build
	rm -rf $(WINDOWS_BUILD)/dist
	$(PYTHON) packaging/windows/build_wheel.py $(WINDOWS_BUILD)/torquill_python.pyd $(WINDOWS_BUILD)/dist

windows-wheel-check: windows-wheel
	$(PYTHON) tests/wheel/check_windows_wheel.py $(WINDOWS_WHEEL)

windows-cpp-test: windows-build
	$(WINE_SESSION) $(WINE_PREFIX) 600 $(CTEST) --test-dir $(WINDOWS_BUILD) --output-on-failure --timeout 300

$(EMULATED_UART): tests/emulated_uart/emulated_uart.c
	$(MAKE) -C tests/emulated_uart OUT=$(abspath $(dir $@))

windows-py-test: windows-wheel $(EMULATED_UART)
	$(WINE_SESSION) $(WINE_PREFIX) 900 $(PYTHON) tests/windows/run_windows_python.py \
	    $(WINDOWS_WHEEL) $(BUILD) $(EMULATED_UART)
