# `make dist`: the source distribution, the manylinux wheels and the Windows
# wheel in dist/, each passing `twine check`. Included from the top Makefile, which defines
# PYTHON, VENV and BUILD, after packaging/windows/windows.mk.
#
# The wheels are built with zig's C/C++ compiler (PyPI's ziglang, pinned in
# packaging/requirements.txt) for glibc 2.17, then tagged by auditwheel with
# the oldest glibc whose symbols they need (the wheel check insists on
# manylinux_2_17). auditwheel is told `auto`: it names the platforms of its
# own processor only, but reads the processor from the wheel.

MANYLINUX_ARCHES := x86_64 aarch64 armv7l
MANYLINUX        := $(BUILD)/manylinux
ZIG_CACHE        := $(abspath $(BUILD)/zig-cache)
DIST_SOURCES     := $(wildcard include/*/*.h src/*/*.cpp src/*/*.h src/*/*.map simulator/torquill_sim/*.py \
                    tools/torquill_cli/*.py stubs/*/*.pyi) \
                    CMakeLists.txt pyproject.toml cmake/zig-toolchain.cmake README.md

# zig's name of each processor, its system and C library. armv7l is 32-bit
# ARM with hardware floating point (armhf), zig's ARMv7 baseline with NEON.
ZIG_TARGET_x86_64  := x86_64-linux-gnu.2.17
ZIG_TARGET_aarch64 := aarch64-linux-gnu.2.17
ZIG_TARGET_armv7l  := arm-linux-gnueabihf.2.17

# The build interpreter's headers serve the 64-bit processors. 32-bit ARM needs
# a pyconfig.h of its own (a C long and a pointer of 32 bits): Debian's armhf
# headers, with that processor's pyconfig.h in place of the one that picks a
# processor's, fetched without touching the host's package state.
ARMHF_PYTHON       := python3.11
ARMHF_HEADERS      := $(abspath $(MANYLINUX)/armv7l/include)
MANYLINUX_DEFINES_armv7l := -Ccmake.define.Python_INCLUDE_DIR=$(ARMHF_HEADERS)/$(ARMHF_PYTHON)

$(ARMHF_HEADERS)/.ready: packaging/debian_fetch.sh
	rm -rf $(ARMHF_HEADERS) $(ARMHF_HEADERS)-deb
	bash packaging/debian_fetch.sh bookworm armhf lib$(ARMHF_PYTHON)-dev $(ARMHF_HEADERS)-deb ./usr/include
	mkdir -p $(ARMHF_HEADERS)
	mv $(ARMHF_HEADERS)-deb/usr/include/$(ARMHF_PYTHON) $(ARMHF_HEADERS)/
	mv $(ARMHF_HEADERS)-deb/usr/include/arm-linux-gnueabihf/$(ARMHF_PYTHON)/pyconfig.h $(ARMHF_HEADERS)/$(ARMHF_PYTHON)/
	rm -rf $(ARMHF_HEADERS)-deb
	touch $@

$(MANYLINUX)/armv7l/.built: $(ARMHF_HEADERS)/.ready

# Every file of the C++ sources, at any depth, and of a public include folder
# where there is one: a new folder needs no change here.
DIST_SOURCES     += $(shell find src include -type f 2>/dev/null)

.PHONY: dist

$(VENV)/.dist-ready: packaging/requirements.txt $(VENV)/.ready
	$(PYTHON) -m pip install -q -r packaging/requirements.txt
	touch $@

# One wheel per processor. A cross build runs without build isolation: an
# isolated build would install the target's build tools, which cannot run here.
# The Python headers are the build interpreter's (3.9 or later: zig cannot
# compile 3.8's); the limited API keeps the wheel good for 3.8 on.
$(MANYLINUX)/%/.built: $(VENV)/.dist-ready $(DIST_SOURCES)
	rm -rf $(MANYLINUX)/$*/raw $(MANYLINUX)/$*/repaired
	ZIG_GLOBAL_CACHE_DIR=$(ZIG_CACHE) ZIG_LOCAL_CACHE_DIR=$(ZIG_CACHE) _PYTHON_HOST_PLATFORM=linux-$* \
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w $(MANYLINUX)/$*/raw \
	    -Cbuild-dir=$(MANYLINUX)/$*/cmake \
	    -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$(abspath cmake/zig-toolchain.cmake) \
	    -Ccmake.define.TORQUILL_ZIG="$$($(PYTHON) -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')" \
	    -Ccmake.define.TORQUILL_ZIG_TARGET=$(ZIG_TARGET_$*) $(MANYLINUX_DEFINES_$*) .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PYTHON) -m auditwheel repair --plat auto -w $(MANYLINUX)/$*/repaired $(MANYLINUX)/$*/raw/*.whl
	touch $@

MANYLINUX_BUILT  := $(foreach arch,$(MANYLINUX_ARCHES),$(MANYLINUX)/$(arch)/.built)

# The Windows wheel comes from packaging/windows/windows.mk; `make dist DIST_WINDOWS=`
# leaves it out (on a machine without mingw-w64 and Wine).
DIST_WINDOWS     ?= windows-wheel

# The processors side by side: zig builds its C++ runtime for each target on
# one core.
dist: $(VENV)/.dist-ready $(DIST_WINDOWS)
	$(MAKE) --no-print-directory -j$(words $(MANYLINUX_ARCHES)) $(MANYLINUX_BUILT)
	rm -rf dist
	$(PYTHON) -m build -q --sdist --no-isolation --outdir dist .
	cp $(foreach arch,$(MANYLINUX_ARCHES),$(MANYLINUX)/$(arch)/repaired/*.whl) \
	    $(if $(DIST_WINDOWS),$(WINDOWS_WHEEL)) dist/
	$(PYTHON) -m twine check --strict dist/*
