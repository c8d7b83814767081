# The installed library as its users meet it: tests/consumer is a project of
# its own that finds the package with find_package and drives a simulated
# controller through it (run_consumer.py checks the line and the controllers).
#   make cpp-package-test          all of the below
#   make cpp-package-linux-test    `make cpp-install` into a prefix; the
#                                  consumer against the static and against the
#                                  shared library, with the sources added as
#                                  a subdirectory, and built with pkg-config;
#                                  the shared library's exports and SONAME;
#                                  the C++ examples (examples/cpp) built
#                                  against the prefix and run (tcp_link
#                                  through socat)
#   make cpp-package-deb-test      `make cpp-deb`; the runtime and -dev
#                                  packages' dependencies, installed with
#                                  dpkg -i, found by find_package without
#                                  hints, removed again afterwards
# Every consumer build also builds transport_consumer (the same kind of
# checks over a Transport of its own, no port) and misuse_consumer (moves and
# temporaries under ASan and UBSan) and, against a package, checks that the
# misuses of refused/misuse.cpp do not compile.
#   make cpp-package-windows-test  the library and the consumer cross-built
#                                  with mingw-w64, static and DLL, run under
#                                  Wine against a simulator on a COM port
#
# Included from the top Makefile after packaging/windows/windows.mk (WINE_SESSION,
# WINE_PREFIX, windows-deps) and packaging/library.mk.

CONSUMER_BUILD  := $(BUILD)/consumer
CONSUMER_PREFIX := $(abspath $(CONSUMER_BUILD))/prefix
CONSUMER_CMAKE   = $(CMAKE) -S tests/consumer -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)
CONSUMER_RUN    := $(PYTHON) tests/consumer/run_consumer.py
CHECK_EXPORTS   := $(PYTHON) tests/consumer/check_exports.py
UART_LIBRARY    := $(abspath $(BUILD))/emulated_uart/libemulated_uart.so

.PHONY: cpp-package-test cpp-package-linux-test cpp-package-deb-test cpp-package-windows-test

cpp-package-test: cpp-package-linux-test cpp-package-deb-test cpp-package-windows-test

/usr/bin/pkg-config:
	$(APT_GET) update -qq
	$(APT_GET) install -y -qq pkgconf

# The TCP example reaches its simulated controller through socat.
/usr/bin/socat:
	$(APT_GET) update -qq
	$(APT_GET) install -y -qq socat

cpp-package-linux-test: $(VENV)/.ready /usr/bin/pkg-config /usr/bin/socat
	rm -rf $(CONSUMER_PREFIX)
	$(MAKE) --no-print-directory cpp-install PREFIX=$(CONSUMER_PREFIX) CPP_CMAKE=$(CMAKE) \
	    LIBRARY_BUILD=$(CONSUMER_BUILD)/library
	$(CHECK_EXPORTS) $(CONSUMER_PREFIX)/lib/libtorquill.so.0.2.0 libtorquill.so.0.2
	set -e; for kind in static shared; do \
	    shared=$$([ $$kind = shared ] && echo ON || echo OFF); \
	    $(CONSUMER_CMAKE) -B $(CONSUMER_BUILD)/$$kind -DCMAKE_PREFIX_PATH=$(CONSUMER_PREFIX) \
	        -DTORQUILL_SHARED_LIBS=$$shared >/dev/null; \
	    $(CMAKE) --build $(CONSUMER_BUILD)/$$kind; \
	    needs=$$(readelf -d $(CONSUMER_BUILD)/$$kind/consumer | grep -c 'NEEDED.*libtorquill.so.0.2' || true); \
	    [ "$$needs" = $$([ $$kind = shared ] && echo 1 || echo 0) ] || { echo "$$kind consumer: libtorquill.so needed $$needs times"; exit 1; }; \
	    echo "== consumer, $$kind library"; $(CONSUMER_RUN) $(CONSUMER_BUILD)/$$kind/consumer; \
	    $(CONSUMER_BUILD)/$$kind/transport_consumer; \
	    $(CONSUMER_BUILD)/$$kind/misuse_consumer; \
	done
	$(CONSUMER_CMAKE) -B $(CONSUMER_BUILD)/subdirectory -DTORQUILL_SOURCE_DIR=$(CURDIR) >/dev/null
	$(CMAKE) --build $(CONSUMER_BUILD)/subdirectory
	@echo "== consumer with the library's sources added as a subdirectory"
	$(CONSUMER_RUN) $(CONSUMER_BUILD)/subdirectory/consumer
	$(CONSUMER_BUILD)/subdirectory/transport_consumer
	$(CONSUMER_BUILD)/subdirectory/misuse_consumer
	PKG_CONFIG_PATH=$(CONSUMER_PREFIX)/lib/pkgconfig; export PKG_CONFIG_PATH; \
	    $(CXX) -std=c++17 -o $(CONSUMER_BUILD)/consumer-pkg-config tests/consumer/consumer.cpp \
	        $$(pkg-config --cflags --libs torquill) -Wl,-rpath,$(CONSUMER_PREFIX)/lib; \
	    $(CXX) -std=c++17 -o $(CONSUMER_BUILD)/consumer-pkg-config-static tests/consumer/consumer.cpp \
	        $$(pkg-config --cflags --libs torquill-static)
	@echo "== consumer built with pkg-config"
	$(CONSUMER_RUN) $(CONSUMER_BUILD)/consumer-pkg-config
	! readelf -d $(CONSUMER_BUILD)/consumer-pkg-config-static | grep 'NEEDED.*libtorquill'
	@echo "== consumer built with pkg-config's torquill-static"
	$(CONSUMER_RUN) $(CONSUMER_BUILD)/consumer-pkg-config-static
	set -e; for example in control_loop two_controllers tcp_link; do \
	    $(CMAKE) -S examples/cpp/$$example -B $(CONSUMER_BUILD)/examples/$$example -G Ninja \
	        -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_PREFIX_PATH=$(CONSUMER_PREFIX) \
	        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wconversion -Werror" >/dev/null; \
	    $(CMAKE) --build $(CONSUMER_BUILD)/examples/$$example; \
	done
	@echo "== the C++ examples"
	$(PYTHON) tests/consumer/run_examples.py $(CONSUMER_BUILD)/examples/control_loop/control_loop \
	    $(CONSUMER_BUILD)/examples/two_controllers/two_controllers $(CONSUMER_BUILD)/examples/tcp_link/tcp_link

# dpkg -i puts the package into /usr for the length of the test; it is
# removed again whatever happens (and is refused if already installed).
cpp-package-deb-test: $(VENV)/.ready
	$(MAKE) --no-print-directory cpp-deb CPP_CMAKE=$(CMAKE) LIBRARY_BUILD=$(CONSUMER_BUILD)/library
	$(SUDO) bash tests/consumer/deb_test.sh $(CONSUMER_BUILD)/library/deb \
	    $(CONSUMER_BUILD)/deb "$(CONSUMER_CMAKE)" "$(CMAKE)" "$(CONSUMER_RUN)"

WINDOWS_CONSUMER := $(CONSUMER_BUILD)/windows
MINGW_CMAKE       = $(CMAKE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
                    --toolchain $(abspath cmake/mingw-w64-x86_64.cmake)

cpp-package-windows-test: windows-deps $(VENV)/.ready $(UART_LIBRARY)
	rm -rf $(WINDOWS_CONSUMER)/prefix
	set -e; for kind in static shared; do \
	    shared=$$([ $$kind = shared ] && echo ON || echo OFF); \
	    $(MINGW_CMAKE) -S . -B $(WINDOWS_CONSUMER)/library-$$kind -DBUILD_SHARED_LIBS=$$shared \
	        -DCMAKE_INSTALL_PREFIX=$(abspath $(WINDOWS_CONSUMER))/prefix >/dev/null; \
	    $(CMAKE) --build $(WINDOWS_CONSUMER)/library-$$kind; \
	    $(CMAKE) --install $(WINDOWS_CONSUMER)/library-$$kind >/dev/null; \
	    $(MINGW_CMAKE) -S tests/consumer -B $(WINDOWS_CONSUMER)/$$kind -DTORQUILL_SHARED_LIBS=$$shared \
	        -Dtorquill_DIR=$(abspath $(WINDOWS_CONSUMER))/prefix/lib/cmake/torquill >/dev/null; \
	    $(CMAKE) --build $(WINDOWS_CONSUMER)/$$kind; \
	done
	$(CHECK_EXPORTS) $(WINDOWS_CONSUMER)/prefix/bin/libtorquill.dll
	cp $(WINDOWS_CONSUMER)/prefix/bin/libtorquill.dll $(WINDOWS_CONSUMER)/shared/
	x86_64-w64-mingw32-objdump -p $(WINDOWS_CONSUMER)/shared/consumer.exe | grep -q 'DLL Name: libtorquill.dll'
	! x86_64-w64-mingw32-objdump -p $(WINDOWS_CONSUMER)/static/consumer.exe | grep -q 'DLL Name: libtorquill.dll'
	$(WINE_SESSION) $(WINE_PREFIX) 600 sh -c 'set -e; for kind in static shared; do \
	    echo "== consumer under Wine, $$kind library"; \
	    $(CONSUMER_RUN) --wine $(UART_LIBRARY) $(WINDOWS_CONSUMER)/$$kind/consumer.exe; \
	    tests/windows/wine64.sh $(WINDOWS_CONSUMER)/$$kind/transport_consumer.exe; \
	    tests/windows/wine64.sh $(WINDOWS_CONSUMER)/$$kind/misuse_consumer.exe; done'
