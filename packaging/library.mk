# The C++ library, built and installed with plain CMake (no Python needed):
#   make cpp-install PREFIX=DIR   the static and the shared library, headers,
#                                 CMake package and pkg-config files into DIR
#   make cpp-deb                  $(BUILD)/library/deb/libtorquill0.2_*.deb (the
#                                 shared library) and libtorquill-dev_*.deb
# Builds run CPP_JOBS compile jobs at a time (default: one per CPU).
# CMake comes from PATH when there is one (3.21 or newer), else from the venv.
# See docs/cpp.md.
#
# Included from the top Makefile, which defines BUILD, VENV and CMAKE.

PREFIX        ?= /usr/local
LIBRARY_BUILD := $(BUILD)/library
CPP_CMAKE     ?= $(or $(shell command -v cmake 2>/dev/null),$(CMAKE))
CPP_JOBS      ?= $(or $(shell nproc 2>/dev/null),2)

.PHONY: cpp-install cpp-deb

# One build folder per kind; both install into the same prefix.
define library_build
	$(CPP_CMAKE) -S . -B $(1) -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$(2) $(3)
	$(CPP_CMAKE) --build $(1) --parallel $(CPP_JOBS)
endef

cpp-install: $(if $(filter $(CMAKE),$(CPP_CMAKE)),$(VENV)/.ready)
	$(call library_build,$(LIBRARY_BUILD)/static,OFF,-DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX)))
	$(call library_build,$(LIBRARY_BUILD)/shared,ON,-DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX)))
	$(CPP_CMAKE) --install $(LIBRARY_BUILD)/static
	$(CPP_CMAKE) --install $(LIBRARY_BUILD)/shared

# Two packages for /usr: the shared library alone, and everything to build
# against it with the static library; the shared build's CPack takes the
# static build's files too.
cpp-deb: $(if $(filter $(CMAKE),$(CPP_CMAKE)),$(VENV)/.ready)
	$(call library_build,$(LIBRARY_BUILD)/deb-static,OFF,-DCMAKE_INSTALL_PREFIX=/usr)
	$(call library_build,$(LIBRARY_BUILD)/deb-shared,ON,-DCMAKE_INSTALL_PREFIX=/usr \
	    -DTORQUILL_PACKAGE_ALSO=$(abspath $(LIBRARY_BUILD)/deb-static))
	rm -rf $(LIBRARY_BUILD)/deb
	$(dir $(CPP_CMAKE))cpack -G DEB --config $(LIBRARY_BUILD)/deb-shared/CPackConfig.cmake -B $(LIBRARY_BUILD)/deb
