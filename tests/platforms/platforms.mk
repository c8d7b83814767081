# `make platform-test`: the distributions proven where users run them.
#   - the x86_64 wheel in a Debian bullseye root (glibc 2.31, Python 3.9);
#   - the aarch64 wheel in a bullseye arm64 root under qemu-user;
#   - the armv7l wheel in a bullseye armhf root under qemu-user, as a Cortex-A7;
#   - the x86_64 wheel in a Debian sid root, on its CPython 3.14 and 3.15;
#   - the x86_64 wheel on every CPython from 3.8 to 3.13 (pyenv's);
#   - a wheel built from the sdist alone, with CPython 3.8, in a fresh venv.
# The simulated controller runs natively in each. Root filesystems and venvs
# are kept under $(BUILD), so a second run is quick. Included from the top
# Makefile, after packaging/dist.mk.

PLATFORMS      := tests/platforms
DIST_X86_64     = $(wildcard dist/*manylinux_2_17_x86_64*.whl)
DIST_AARCH64    = $(wildcard dist/*manylinux_2_17_aarch64*.whl)
DIST_ARMV7L     = $(wildcard dist/*manylinux_2_17_armv7l*.whl)

.PHONY: platform-test platform-prepare platform-roots platform-venvs platform-deps platform-bullseye \
        platform-arm64 platform-armhf platform-sid platform-pythons platform-sdist

platform-test: platform-bullseye platform-arm64 platform-armhf platform-sid platform-pythons platform-sdist

# What the tests keep between runs (root filesystems, qemu, venvs: network and
# disk) made side by side with the wheels (zig: processor). `make test` runs
# it first, so that none of it waits for the rest.
platform-prepare: platform-deps $(VENV)/.dist-ready
	$(MAKE) --no-print-directory -j$(words $(MANYLINUX_BUILT) platform-roots platform-venvs) \
	    $(MANYLINUX_BUILT) platform-roots platform-venvs

platform-roots: platform-deps
	$(SUDO) PYTHON=$(abspath $(PYTHON)) bash $(PLATFORMS)/test_in_root.sh prepare $(BUILD)

platform-venvs:
	bash $(PLATFORMS)/test_pythons.sh prepare $(BUILD)

platform-deps:
	@command -v debootstrap >/dev/null || { $(APT_GET) update -qq && \
	    $(APT_GET) install -y -qq debootstrap; }

platform-bullseye: dist platform-deps
	$(SUDO) PYTHON=$(abspath $(PYTHON)) bash $(PLATFORMS)/test_in_root.sh amd64 $(DIST_X86_64) $(BUILD)

platform-arm64: dist platform-deps
	$(SUDO) PYTHON=$(abspath $(PYTHON)) bash $(PLATFORMS)/test_in_root.sh arm64 $(DIST_AARCH64) $(BUILD)

platform-armhf: dist platform-deps
	$(SUDO) PYTHON=$(abspath $(PYTHON)) bash $(PLATFORMS)/test_in_root.sh armhf $(DIST_ARMV7L) $(BUILD)

platform-sid: dist platform-deps
	$(SUDO) PYTHON=$(abspath $(PYTHON)) bash $(PLATFORMS)/test_in_root.sh sid $(DIST_X86_64) $(BUILD)

platform-pythons: dist
	bash $(PLATFORMS)/test_pythons.sh $(DIST_X86_64) $(BUILD)

platform-sdist: dist
	bash $(PLATFORMS)/test_sdist.sh $(wildcard dist/*.tar.gz)
