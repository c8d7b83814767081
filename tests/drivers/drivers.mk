# `make driver-test`: the port on real kernel drivers (8250/16550, ftdi_sio,
# cdc_acm) in a virtual machine, with the adapter pulled out mid-exchange,
# and the time of one exchange on each driver printed.
# The guest (Debian's current kernel, a busybox initramfs, a bookworm root
# image) is made once under $(BUILD)/drivers by tests/drivers/guest.sh and
# booted with qemu-system-x86_64 under TCG (no KVM needed); see
# docs/drivers.md. Included from the top Makefile.

DRIVER_DEBS := qemu-system-x86 debootstrap e2fsprogs

.PHONY: driver-test driver-deps driver-guest

driver-deps:
	@command -v qemu-system-x86_64 >/dev/null && command -v debootstrap >/dev/null && \
	    command -v mke2fs >/dev/null || { $(APT_GET) update -qq && \
	    $(APT_GET) install -y -qq $(DRIVER_DEBS); }

driver-guest: driver-deps
	$(SUDO) bash tests/drivers/guest.sh $(BUILD) >/dev/null

driver-test: module driver-guest
	$(SUDO) $(PYTHON) tests/drivers/run_driver_test.py \
	    $$(bash tests/drivers/guest.sh $(BUILD)) $(BUILD)
