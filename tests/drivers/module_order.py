"""Prints the kernel modules that the named ones need, dependencies first, as
paths below a kernel's module folder, from each module's own "depends="
field: the guests have no udev and no modules.dep, and depmod is not needed
on the host.

    python3 module_order.py MODULES_DIR NAME...
"""
import pathlib
import sys


def main():
    root = pathlib.Path(sys.argv[1])
    paths = {p.name[:-3].replace("-", "_"): p for p in root.rglob("*.ko")}

    def depends(name):
        data = paths[name].read_bytes()
        start = data.find(b"depends=")
        while start > 0 and data[start - 1] != 0:  # a field starts after a NUL
            start = data.find(b"depends=", start + 1)
        text = data[start + 8:data.index(b"\0", start)].decode() if start > 0 else ""
        return [d.replace("-", "_") for d in text.split(",") if d]

    order = []

    def visit(name):
        if name not in order:
            for needed in depends(name):
                visit(needed)
            order.append(name)

    for name in sys.argv[2:]:
        visit(name)
    print("\n".join(str(paths[name].relative_to(root)) for name in order))


if __name__ == "__main__":
    main()
