"""The figures a reliability run reports.

Each test records what it measured with `record`; the run's driver prints
them as one table and fails when any is outside its bound. Tests still
assert their bounds themselves, so a plain pytest run fails the same way.
The figures go to the file named by TORQUILL_FIGURES (JSON lines); without
it they are only checked.
"""
import json
import os

FIGURES_FILE = "TORQUILL_FIGURES"


def record(area, name, value, ok, required):
    """`required` says in words what the value must be ("= 0", "< 64")."""
    path = os.environ.get(FIGURES_FILE)
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"area": area, "figure": name, "value": value,
                                  "required": required, "ok": bool(ok)}) + "\n")
    return ok


def exactly(area, name, value, expected):
    return record(area, name, value, value == expected, "= %s" % expected)


def at_most(area, name, value, limit):
    return record(area, name, value, value <= limit, "<= %s" % limit)


def at_least(area, name, value, limit):
    return record(area, name, value, value >= limit, ">= %s" % limit)


def shown(area, name, value):
    """A figure printed for information, with no bound of its own."""
    return record(area, name, value, True, "-")
