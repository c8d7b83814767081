"""``torquill ports``: this machine's serial ports, from sysfs, with what
else uses them: the kernel's console (/proc/consoles) or a login."""

from __future__ import annotations

import argparse
import grp
import json
import os
import sys
from typing import Dict, List, NamedTuple, Optional, Tuple

from .terminal_text import printable


class Port(NamedTuple):
    device: str  # /dev/ttyACM0
    by_id: Optional[str]  # /dev/serial/by-id/usb-..., stable across replugging
    driver: Optional[str]
    usb_id: Optional[str]  # vendor:product, hex
    manufacturer: Optional[str]
    product: Optional[str]
    serial: Optional[str]
    access: str  # "yes", or why not
    aliases: List[str]  # /dev/serial0 on a Raspberry Pi
    console: bool  # one of the kernel's active consoles
    login: Optional[str]  # the program whose terminal this is ("getty, pid 612")


# The names Raspberry Pi OS gives its UARTs: serial0 is the one on the GPIO
# header's pins 8 and 10, serial1 the other (often Bluetooth's).
ALIASES = ("serial0", "serial1")


def _read(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read().strip() or None
    except OSError:
        return None


def _usb_device(device_dir: str, sys_root: str) -> Optional[str]:
    """The USB device directory above a tty's device, if it hangs off USB."""
    path = device_dir
    top = os.path.join(sys_root, "devices")
    while path.startswith(top) and path != top:
        if os.path.exists(os.path.join(path, "idVendor")):
            return path
        path = os.path.dirname(path)
    return None


def _driver(device_dir: str, sys_root: str) -> Optional[str]:
    """The driver behind a tty: the nearest one above the serial core's own
    port and controller devices ("port", "ctrl")."""
    path = device_dir
    top = os.path.join(sys_root, "devices")
    while path.startswith(top) and path != top:
        link = os.path.join(path, "driver")
        if os.path.exists(link):
            name = os.path.basename(os.path.realpath(link))
            if name not in ("port", "ctrl"):
                return name
        path = os.path.dirname(path)
    return None


def _by_id_names(dev_root: str) -> Dict[str, str]:
    """Real device path -> /dev/serial/by-id name."""
    folder = os.path.join(dev_root, "serial", "by-id")
    names: Dict[str, str] = {}
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return names
    for entry in entries:
        link = os.path.join(folder, entry)
        target = os.path.realpath(link)
        names[os.path.basename(target)] = os.path.join("/dev/serial/by-id", entry)
    return names


def _access(path: str) -> str:
    try:
        status = os.stat(path)
    except OSError as error:
        return "no (%s)" % (error.strerror or error)
    if os.access(path, os.R_OK | os.W_OK):
        return "yes"
    try:
        group = grp.getgrgid(status.st_gid).gr_name
    except KeyError:
        group = str(status.st_gid)
    return ("no: the device belongs to group %s; sudo usermod -aG %s $USER, then log in again"
            % (group, group))


def _aliases(dev_root: str) -> Dict[str, List[str]]:
    """Port name -> the /dev/serialN links that point at it."""
    found: Dict[str, List[str]] = {}
    for alias in ALIASES:
        link = os.path.join(dev_root, alias)
        if os.path.islink(link):
            target = os.path.basename(os.readlink(link))
            found.setdefault(target, []).append("/dev/" + alias)
    return found


def _consoles(proc_root: str) -> List[str]:
    """The kernel's active consoles, by tty name, from /proc/consoles
    ("ttyAMA0              -W- (EC p a)    204:64")."""
    text = _read(os.path.join(proc_root, "consoles")) or ""
    return [line.split()[0] for line in text.splitlines() if line.split()]


def _terminal_owners(proc_root: str) -> Dict[int, str]:
    """Controlling terminal's device number -> "name, pid N" of the first
    process (by pid) whose terminal it is. A program that opens a port to use
    it (as this module does, with O_NOCTTY) never makes it its terminal; a
    getty, a login or a shell on the line does."""
    owners: Dict[int, str] = {}
    try:
        pids = sorted(int(entry) for entry in os.listdir(proc_root) if entry.isdigit())
    except OSError:
        return owners
    for pid in pids:
        stat = _read(os.path.join(proc_root, str(pid), "stat"))
        if not stat or ")" not in stat:
            continue
        # The name may hold spaces and parentheses: the fields follow the last ")".
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 1:].split()
        try:
            terminal = int(fields[4])  # state, ppid, pgrp, session, tty_nr
        except (IndexError, ValueError):
            continue
        if terminal:
            owners.setdefault(terminal, "%s, pid %d" % (name, pid))
    return owners


def _terminal_number(text: Optional[str]) -> Optional[int]:
    """sysfs's "204:64" as /proc's tty_nr encodes it."""
    try:
        major, minor = (int(part) for part in (text or "").split(":"))
    except ValueError:
        return None
    return (minor & 0xFF) | (major << 8) | ((minor & ~0xFF) << 12)


def console_fix(port: Port) -> str:
    name = os.path.basename(port.device)
    return ("the kernel's console: its messages go out on this line, to the controller. Fix: "
            "remove console=%s (or console=serial0,115200) from the kernel command line "
            "(/boot/firmware/cmdline.txt on Raspberry Pi OS, or sudo raspi-config: Interface "
            "Options, Serial Port, login shell No, serial port hardware Yes), then reboot" % name)


def login_fix(port: Port) -> str:
    name = os.path.basename(port.device)
    return ("a login runs on this port (%s): it answers the controller's bytes. Fix: sudo "
            "systemctl mask --now serial-getty@%s.service" % (port.login, name))


def find_ports(root: str = "/") -> List[Port]:
    """Serial ports backed by a device (USB, PCI, platform UARTs that exist);
    virtual consoles and pseudo-terminals are left out."""
    sys_root = os.path.join(root, "sys")
    dev_root = os.path.join(root, "dev")
    proc_root = os.path.join(root, "proc")
    class_dir = os.path.join(sys_root, "class", "tty")
    try:
        names = sorted(os.listdir(class_dir))
    except OSError:
        return []
    by_id = _by_id_names(dev_root)
    aliases = _aliases(dev_root)
    consoles = _consoles(proc_root)
    owners = _terminal_owners(proc_root)
    ports = []
    for name in names:
        entry = os.path.join(class_dir, name)
        device_link = os.path.join(entry, "device")
        if not os.path.exists(device_link):
            continue  # virtual: consoles, ptmx
        # A legacy UART slot with no chip behind it reports type 0.
        if _read(os.path.join(entry, "type")) == "0":
            continue
        device_dir = os.path.realpath(device_link)
        driver = _driver(device_dir, sys_root)
        usb = _usb_device(device_dir, sys_root)
        info = {key: _read(os.path.join(usb, key)) if usb else None
                for key in ("idVendor", "idProduct", "manufacturer", "product", "serial")}
        usb_id = ("%s:%s" % (info["idVendor"], info["idProduct"])
                  if info["idVendor"] and info["idProduct"] else None)
        device_path = os.path.join(dev_root, name)
        ports.append(Port(
            device="/dev/" + name, by_id=by_id.get(name), driver=driver, usb_id=usb_id,
            manufacturer=info["manufacturer"], product=info["product"], serial=info["serial"],
            access=_access(device_path), aliases=aliases.get(name, []), console=name in consoles,
            login=owners.get(_terminal_number(_read(os.path.join(entry, "dev"))) or -1)))
    return ports


def as_json(ports: List[Port]) -> str:
    """The ports as one JSON document: {"ports": [...]}, each port an object
    with the fields of ``Port`` (null where unknown; aliases a list, console
    a boolean) and ``accessible``."""
    return json.dumps({"ports": [dict(port._asdict(), accessible=port.access == "yes")
                                 for port in ports]}, indent=2)


def existing_folder(text: str) -> str:
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError("%s is not a folder" % text)
    return text


def run(args: argparse.Namespace) -> int:
    ports = find_ports(args.root)
    if args.json:
        print(as_json(ports))
        return 0
    if not ports:
        print("no serial ports found: this machine has no serial adapter attached "
              "(pseudo-terminals are not listed)")
        return 0
    for port in ports:
        print(printable(port.device))
        rows: List[Tuple[str, Optional[str]]] = [("alias", alias) for alias in port.aliases]
        rows += [("by-id", port.by_id), ("usb", port.usb_id), ("manufacturer", port.manufacturer),
                 ("product", port.product), ("serial", port.serial), ("driver", port.driver),
                 ("access", port.access)]
        if port.console:
            rows.append(("warning", console_fix(port)))
        if port.login:
            rows.append(("warning", login_fix(port)))
        for label, value in rows:
            if value:
                print("  %-13s %s" % (label, printable(value)))
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "ports", help="list this machine's serial ports",
        description="List the serial ports of this machine with their /dev path, "
                    "their stable /dev/serial/by-id name, USB vendor:product, "
                    "manufacturer, product and serial number where known, "
                    "whether you may open them, their /dev/serial0 and /dev/serial1 "
                    "aliases (Raspberry Pi OS), and a warning with the fix when the "
                    "kernel's console or a login uses one. Needs no root.")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document instead: {\"ports\": [...]}, each "
                             "port with device, by_id, driver, usb_id, manufacturer, "
                             "product, serial (null where unknown), access, aliases, console, "
                             "login and accessible")
    parser.add_argument("--root", type=existing_folder, default="/", metavar="DIR",
                        help="read DIR/sys, DIR/dev and DIR/proc instead of /sys, /dev and /proc "
                             "(for a copied or test tree; default: /)")
    parser.set_defaults(run=run)
