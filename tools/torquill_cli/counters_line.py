"""The link counters as people read them at the end of a run: one compact
line that fits 80 columns, or with -v the full line per port and address."""

from __future__ import annotations

from typing import Dict, List, Tuple

# Every counter in full words, for -v.
WORDS = (("attempts", "attempts"), ("retries", "retries"), ("timeouts", "time-outs"),
         ("crc_mismatches", "CRC mismatches"), ("cut_short", "cut short"),
         ("wrong_acks", "wrong acknowledgements"), ("port_errors", "port errors"),
         ("interrupted", "interrupted"))
SHOWN_WHEN_SOME = ("interrupted",)  # a newer counter, left out of the line while it is 0
# The faults in the compact line, singular and plural; counters at 0 are left out.
FAULT_WORDS = (("timeouts", "time-out", "time-outs"), ("crc_mismatches", "bad CRC", "bad CRCs"),
               ("cut_short", "cut short", "cut short"), ("wrong_acks", "wrong ack", "wrong acks"),
               ("port_errors", "port error", "port errors"),
               ("interrupted", "interrupted", "interrupted"))
WIDTH = 80

Totals = Dict[Tuple[str, int], Dict[str, int]]


def _count(count: int, one: str, many: str) -> str:
    return "%d %s" % (count, one if count == 1 else many)


def _dropped(dropped: int) -> str:
    return "%d trace line%s could not be written in time" % (dropped, "" if dropped == 1 else "s")


def full(totals: Totals, dropped: int = 0) -> List[str]:
    """A line per port and address with every counter, and what the trace
    could not carry."""
    lines = ["link to address %d on %s: %s" % (address, port, ", ".join(
                "%d %s" % (counts.get(name, 0), words) for name, words in WORDS
                if name not in SHOWN_WHEN_SOME or counts.get(name, 0)))
             for (port, address), counts in totals.items()]
    if dropped:
        lines.append(_dropped(dropped) + "; the counts are those of the counters lines")
    return lines


def compact(totals: Totals, width: int = WIDTH, dropped: int = 0) -> List[str]:
    """One line, at most ``width`` characters: "link: 180 attempts, no
    faults", the retries and each fault that happened; summed over the
    addresses, which are named when there were several.  When the faults do
    not fit, their sum alone and a pointer to -v."""
    if not totals:
        return []
    summed: Dict[str, int] = {}
    for counts in totals.values():
        for name, count in counts.items():
            summed[name] = summed.get(name, 0) + count
    addresses = sorted({address for _, address in totals})
    head = "link" if len(addresses) == 1 else "link to %s" % ", ".join(map(str, addresses))
    parts = [_count(summed.get("attempts", 0), "attempt", "attempts")]
    if summed.get("retries", 0):
        parts.append(_count(summed["retries"], "retry", "retries"))
    faults = [_count(summed[name], one, many) for name, one, many in FAULT_WORDS if summed.get(name, 0)]
    line = "%s: %s" % (head, ", ".join(parts + (faults or ["no faults"])))
    total = sum(summed.get(name, 0) for name, _, _ in FAULT_WORDS)
    for hint in (" (-v for each)", " (-v)"):
        if len(line) > width:
            line = "%s: %s%s" % (head, ", ".join(parts + [_count(total, "fault", "faults")]), hint)
    if len(line) > width:  # only with counts no run reaches
        line = line[:width - 1] + "\u2026"
    return [line] + ([_dropped(dropped)] if dropped else [])
