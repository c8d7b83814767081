"""``torquill ports``: this machine's serial ports, from sysfs."""

from __future__ import annotations

import argparse
import grp
import json
import os
import sys
from typing import Dict, List, NamedTuple, Optional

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


def find_ports(root: str = "/") -> List[Port]:
    """Serial ports backed by a device (USB, PCI, platform UARTs that exist);
    virtual consoles and pseudo-terminals are left out."""
    sys_root = os.path.join(root, "sys")
    dev_root = os.path.join(root, "dev")
    class_dir = os.path.join(sys_root, "class", "tty")
    try:
        names = sorted(os.listdir(class_dir))
    except OSError:
        return []
    by_id = _by_id_names(dev_root)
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
            access=_access(device_path)))
    return ports


def as_json(ports: List[Port]) -> str:
    """The ports as one JSON document: {"ports": [...]}, each port an object
    with the fields of ``Port`` (null where unknown) and ``accessible``."""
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
        rows = [("by-id", port.by_id), ("usb", port.usb_id), ("manufacturer", port.manufacturer),
                ("product", port.product), ("serial", port.serial), ("driver", port.driver),
                ("access", port.access)]
        for label, value in rows:
            if value:
                print("  %-13s %s" % (label, printable(value)))
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "ports", help="list this machine's serial ports",
        description="List the serial ports of this machine with their /dev path, "
                    "their stable /dev/serial/by-id name, USB vendor:product, "
                    "manufacturer, product and serial number where known, and "
                    "whether you may open them. Needs no root.")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document instead: {\"ports\": [...]}, each "
                             "port with device, by_id, driver, usb_id, manufacturer, "
                             "product, serial (null where unknown), access and accessible")
    parser.add_argument("--root", type=existing_folder, default="/", metavar="DIR",
                        help="read DIR/sys and DIR/dev instead of /sys and /dev "
                             "(for a copied or test tree; default: /)")
    parser.set_defaults(run=run)
