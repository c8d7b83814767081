"""`torquill ports` on a copied sysfs and /dev tree."""

import os

from torquill_cli.__main__ import main


def make_tree(root):
    devices = root / "sys" / "devices"
    usb = devices / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2"
    interface = usb / "1-2:1.0"
    interface.mkdir(parents=True)
    for name, value in [("idVendor", "2e8a"), ("idProduct", "000a"), ("manufacturer", "Acme"),
                        ("product", "Motor Controller"), ("serial", "ABC123")]:
        (usb / name).write_text(value + "\n")
    drivers = root / "sys" / "bus" / "drivers"
    for driver in ("cdc_acm", "serial8250"):
        (drivers / driver).mkdir(parents=True)
    os.symlink(drivers / "cdc_acm", interface / "driver")
    uart = devices / "platform" / "serial8250"
    uart.mkdir(parents=True)
    os.symlink(drivers / "serial8250", uart / "driver")

    classes = root / "sys" / "class" / "tty"
    for name, device, uart_type in [("ttyACM0", interface, None), ("ttyS0", uart, "0"),
                                    ("ttyS1", uart, "4"), ("tty0", None, None)]:
        (classes / name).mkdir(parents=True)
        if device is not None:
            os.symlink(device, classes / name / "device")
        if uart_type is not None:
            (classes / name / "type").write_text(uart_type + "\n")
        (root / "dev").mkdir(exist_ok=True)
        (root / "dev" / name).write_text("")
    by_id = root / "dev" / "serial" / "by-id"
    by_id.mkdir(parents=True)
    os.symlink("../../ttyACM0", by_id / "usb-Acme_Motor_Controller_ABC123-if00")


def test_lists_real_ports_with_their_usb_identity(tmp_path, capsys):
    make_tree(tmp_path)
    assert main(["ports", "--root", str(tmp_path)]) == 0
    assert capsys.readouterr().out.splitlines() == [
        "/dev/ttyACM0",
        "  by-id         /dev/serial/by-id/usb-Acme_Motor_Controller_ABC123-if00",
        "  usb           2e8a:000a",
        "  manufacturer  Acme",
        "  product       Motor Controller",
        "  serial        ABC123",
        "  driver        cdc_acm",
        "  access        yes",
        "/dev/ttyS1",  # ttyS0 is a UART slot without a chip, tty0 a console
        "  driver        serial8250",
        "  access        yes",
    ]


def test_a_machine_with_only_pseudo_terminals_gets_a_clear_empty_answer(tmp_path, capsys):
    (tmp_path / "sys" / "class" / "tty" / "ptmx").mkdir(parents=True)
    assert main(["ports", "--root", str(tmp_path)]) == 0
    assert capsys.readouterr().out == (
        "no serial ports found: this machine has no serial adapter attached "
        "(pseudo-terminals are not listed)\n")
