"""`torquill ports` on a copied sysfs and /dev tree."""

import json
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


def make_pi_tree(root):
    """A Raspberry Pi as it comes: the PL011 (ttyAMA0) on the header's pins as
    /dev/serial0 and the kernel's console, a getty on it, the mini UART
    (ttyS0) as /dev/serial1, and a shell on a pseudo-terminal."""
    devices = root / "sys" / "devices" / "platform" / "soc"
    drivers = root / "sys" / "bus" / "amba" / "drivers"
    for name, device, driver, number in [("ttyAMA0", "fe201000.serial", "uart-pl011", "204:64"),
                                         ("ttyS0", "fe215040.serial", "bcm2835-aux-uart", "4:64")]:
        (devices / device / "tty" / name).mkdir(parents=True)
        (drivers / driver).mkdir(parents=True)
        os.symlink(drivers / driver, devices / device / "driver")
        entry = root / "sys" / "class" / "tty" / name
        entry.mkdir(parents=True)
        os.symlink(devices / device / "tty" / name, entry / "device")
        (entry / "dev").write_text(number + "\n")
        (root / "dev").mkdir(exist_ok=True)
        (root / "dev" / name).write_text("")
    os.symlink("ttyAMA0", root / "dev" / "serial0")
    os.symlink("ttyS0", root / "dev" / "serial1")
    proc = root / "proc"
    proc.mkdir()
    (proc / "consoles").write_text("ttyAMA0              -W- (EC p a)    204:64\n"
                                   "tty1                 -WU (E  p  )    4:1\n")
    # tty_nr: minor's low byte, then the major, then the minor's high bits.
    for pid, name, terminal in [(612, "agetty", 204 << 8 | 64), (700, "bash (login)", 136 << 8),
                                (1, "systemd", 0)]:
        (proc / str(pid)).mkdir()
        (proc / str(pid) / "stat").write_text("%d (%s) S 1 %d %d %d -1 4194560 ...\n" % (pid, name, pid, pid, terminal))
    (proc / "self").mkdir()  # not a process number: skipped


def test_a_raspberry_pis_uart_shows_its_alias_and_why_it_is_not_free(tmp_path, capsys):
    make_pi_tree(tmp_path)
    assert main(["ports", "--root", str(tmp_path)]) == 0
    assert capsys.readouterr().out.splitlines() == [
        "/dev/ttyAMA0",
        "  alias         /dev/serial0",
        "  driver        uart-pl011",
        "  access        yes",
        "  warning       the kernel's console: its messages go out on this line, to the controller. "
        "Fix: remove console=ttyAMA0 (or console=serial0,115200) from the kernel command line "
        "(/boot/firmware/cmdline.txt on Raspberry Pi OS, or sudo raspi-config: Interface Options, "
        "Serial Port, login shell No, serial port hardware Yes), then reboot",
        "  warning       a login runs on this port (agetty, pid 612): it answers the controller's bytes. "
        "Fix: sudo systemctl mask --now serial-getty@ttyAMA0.service",
        "/dev/ttyS0",
        "  alias         /dev/serial1",
        "  driver        bcm2835-aux-uart",
        "  access        yes",
    ]
    assert main(["ports", "--root", str(tmp_path), "--json"]) == 0
    listed = {port["device"]: port for port in json.loads(capsys.readouterr().out)["ports"]}
    assert {name: (port["aliases"], port["console"], port["login"]) for name, port in listed.items()} == {
        "/dev/ttyAMA0": (["/dev/serial0"], True, "agetty, pid 612"),
        "/dev/ttyS0": (["/dev/serial1"], False, None),
    }


def test_unreadable_or_odd_proc_entries_are_no_warning(tmp_path, capsys):
    make_pi_tree(tmp_path)
    proc = tmp_path / "proc"
    (proc / "consoles").write_text("")
    (proc / "612" / "stat").write_text("612 (agetty")  # cut short while the process ended
    (proc / "613").mkdir()  # gone between the listing and the read
    assert main(["ports", "--root", str(tmp_path)]) == 0
    assert "warning" not in capsys.readouterr().out


def test_a_process_name_cannot_forge_lines_or_send_escapes(tmp_path, capsys):
    # Any user who may open the port can make it the terminal of a process
    # named (prctl) with a newline and a terminal escape.
    make_pi_tree(tmp_path)
    (tmp_path / "proc" / "612" / "stat").write_text(
        "612 (x\n  access\x1b[2J) S 1 612 612 %d -1 4194560 ...\n" % (204 << 8 | 64))
    assert main(["ports", "--root", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "\x1b" not in out
    assert "  warning       a login runs on this port (x\\x0a  access\\x1b[2J, pid 612): " in out.splitlines()[5]
