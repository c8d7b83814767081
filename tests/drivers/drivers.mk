# `make driver-test`: the port on real kernel drivers (8250/16550, ftdi_sio,
# cdc_acm) in an x86 virtual machine, with the adapter pulled out
# mid-exchange, and on the ARM PL011 (amba-pl011) in an aarch64 one, with the
# module installed by pip from the aarch64 and armv7l wheels; the time of one
# exchange on each driver printed.
# The x86 guest (Debian's current kernel, a busybox initramfs, a bookworm root
# image) is made once under $(BUILD)/drivers by tests/drivers/guest.sh, the
# ARM guest (Debian's arm64 kernel and one initramfs) by
# tests/drivers/arm_guest.sh; both boot under TCG (no KVM needed), one after
# the other. See docs/drivers.md. Included from the top Makefile, after
# packaging/dist.mk.

DRIVER_DEBS := qemu-system-x86 qemu-system-arm debootstrap e2fsprogs

.PHONY: driver-test driver-deps driver-guest driver-test-x86 driver-test-arm

driver-deps:
	@command -v qemu-system-x86_64 >/dev/null && command -v qemu-system-aarch64 >/dev/null && \
	    command -v debootstrap >/dev/null && command -v mke2fs >/dev/null || { \
	    $(APT_GET) update -qq && $(APT_GET) install -y -qq $(DRIVER_DEBS); }

driver-guest: driver-deps
	$(SUDO) bash tests/drivers/guest.sh $(BUILD) >/dev/null
	$(SUDO) PYTHON=$(abspath $(PYTHON)) bash tests/drivers/arm_guest.sh $(BUILD) >/dev/null

driver-test: driver-test-x86 driver-test-arm

driver-test-x86: module driver-guest
	$(SUDO) $(PYTHON) tests/drivers/run_driver_test.py \
	    $$(bash tests/drivers/guest.sh $(BUILD)) $(BUILD)

driver-test-arm: module driver-guest $(MANYLINUX)/aarch64/.built $(MANYLINUX)/armv7l/.built
	$(SUDO) $(PYTHON) tests/drivers/run_driver_test.py \
	    $$(bash tests/drivers/arm_guest.sh $(BUILD)) $(BUILD) \
	    --wheel $(MANYLINUX)/aarch64/repaired/*.whl --wheel $(MANYLINUX)/armv7l/repaired/*.whl
