"""The trace's one escaping scheme, from the module that writes it to the
reader the torquill command uses: every byte of a port name or an error text
comes back, hostile lines are refused or read harmlessly, and traces written
before the format carried a version read the same."""
import gc
import os
import sys

import pytest

from torquill_python import Torquill

from torquill_cli.terminal_text import printable
from torquill_cli.trace_lines import parse_attempt, parse_counters, parse_opening, unescape

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "all_bytes_field.inc")


def all_bytes_field():
    with open(FIXTURE, encoding="ascii") as table:
        return [line for line in table.read().splitlines() if line.startswith('"')][0][1:-1]


def test_the_table_the_writer_produces_for_every_byte_reads_back_to_every_byte():
    # The C++ writer's test checks that it writes exactly this field for bytes 0 to 255.
    field = all_bytes_field()
    assert unescape(field).encode("utf-8", "surrogateescape") == bytes(range(256))
    line = ("0.000000 port=%s address=0 command=0 exchange=read attempt=1 outcome=port_error sent=- received=- "
            "error=%s" % (field, field))
    attempt = parse_attempt(line)
    assert attempt is not None
    assert attempt.port.encode("utf-8", "surrogateescape") == bytes(range(256))
    assert attempt.error.encode("utf-8", "surrogateescape") == bytes(range(256))


def test_every_character_of_a_port_name_comes_back_from_the_modules_trace(tmp_path, monkeypatch):
    """The module writes the `# trace` line before it opens the port, so a
    port that does not exist still shows how its name was written."""
    path = tmp_path / "trace.log"
    monkeypatch.setenv("TORQUILL_TRACE", str(path))
    names = ["/nonexistent/%s-%d" % (chr(code), code) for code in range(256)]
    names += ["/nonexistent/o'clock\\x", "-", "/nonexistent/\u202e\U0001f600 %41"]
    for name in names:
        with pytest.raises(RuntimeError):
            Torquill(name, 38400, 100, 3, 128)
    gc.collect()
    lines = path.read_bytes().decode("ascii").splitlines()
    assert [parse_opening(line).port for line in lines] == names
    assert all(parse_opening(line).version == 2 for line in lines)
    assert all(len(line.split(" ")) == 6 for line in lines)  # no name splits a line into more fields


VERSION_1 = [
    "# trace port=/dev/o'clock\\x opened=2026-05-04T10:22:31Z pid=4711",
    "0.000000 port=/dev/o'clock\\x address=128 command=16 exchange=read attempt=1 outcome=port_error "
    "sent=8010 received=- error=\"Input/output error \\\"x\\\" \\\\ \\x1B[2J (os error 5)\"",
    "counters port=/dev/o'clock\\x address=128 attempts=1 retries=0 timeouts=0 crc_mismatches=0 "
    "cut_short=0 wrong_acks=0 port_errors=1",
]


def test_traces_from_before_the_version_field_read_the_same():
    opening = parse_opening(VERSION_1[0])
    assert opening == ("/dev/o'clock\\x", 1)
    attempt = parse_attempt(VERSION_1[1])
    assert attempt.port == "/dev/o'clock\\x" and attempt.outcome == "port_error"
    assert attempt.error == 'Input/output error "x" \\ \x1b[2J (os error 5)'
    counters = parse_counters(VERSION_1[2])
    assert counters.port == "/dev/o'clock\\x" and counters.counts["port_errors"] == 1
    assert counters.counts["interrupted"] == 0 and counters.dropped == 0


@pytest.mark.parametrize("line", [
    "",
    "0.000000 port=/dev/x address=128 command=16 exchange=read attempt=1 outcome=value sent=8010",  # cut off
    "0.000000 port=/dev/x address=128 command=16 exchange=read attempt=1 outcome=value sent=80",
    "0.000000 port=/dev/x address=1e3 command=16 exchange=read attempt=1 outcome=value sent=8010 received=-",
    "0.000000 port=/dev/x address=128 command=16 exchange=both attempt=1 outcome=value sent=8010 received=-",
    "0.000000 port=/dev/x address=128 command=16 exchange=read attempt=1 outcome=value sent=80ZZ received=-",
    "0.000000 port=/dev/x address=128 command=16 exchange=read attempt=1 outcome=value sent=8010 received=- "
    "error=\"never closed",
    "nan port=/dev/x" + " x" * 100000,  # a giant line
    "\x1b]0;PWNED\x07 port=/dev/x address=128",
])
def test_a_damaged_or_hostile_line_is_no_attempt(line):
    assert parse_attempt(line) is None
    assert parse_counters("counters " + line) is None


def test_an_escaped_field_turns_into_text_that_is_harmless_on_a_terminal():
    port = unescape("%1B]0;PWNED%07%1B[2J%E2%80%AE%9B31m%FF")
    assert port == "\x1b]0;PWNED\x07\x1b[2J\u202e\udc9b31m\udcff"
    shown = printable(port)
    assert shown == "\\x1b]0;PWNED\\x07\\x1b[2J\\u202e\\x9b31m\\xff"
    assert shown.isprintable()
    assert printable("COM3 motor \u00e9") == "COM3 motor \u00e9"
    for code in list(range(0x20)) + list(range(0x7F, 0xA0)):
        assert printable(chr(code)).isprintable() and printable(chr(code)).startswith("\\x")


def test_counting_takes_each_attempt_then_the_exact_counters_of_its_object_in_their_place():
    from torquill_cli.counters_line import full
    from torquill_cli.counters_pipe import CounterTally
    attempt = "{t} port=/dev/o%27clock address=128 command=0 exchange=write attempt={a} outcome={o} sent=- received=-"
    tally = CounterTally()
    for line in ["# trace version=2 port=/dev/o%27clock opened=2026-01-01T00:00:00Z pid=1",
                 attempt.format(t="0.000000", a=1, o="timeout"),
                 # attempt 2, a time-out too, was dropped: the pipe was full
                 attempt.format(t="0.200000", a=3, o="ack")]:
        tally.take(line)
    live = tally.totals()[("/dev/o'clock", 128)]
    assert (live["attempts"], live["retries"], live["timeouts"]) == (2, 1, 1)
    tally.take("counters port=/dev/o%27clock address=128 attempts=3 retries=2 timeouts=2 crc_mismatches=0 "
               "cut_short=0 wrong_acks=0 port_errors=0 interrupted=0 dropped=1")
    tally.take("# trace version=2 port=/dev/o%27clock opened=2026-01-01T00:00:01Z pid=1")  # a new object
    tally.take(attempt.format(t="0.000000", a=1, o="interrupted"))
    counts = tally.totals()[("/dev/o'clock", 128)]
    assert (counts["attempts"], counts["retries"], counts["timeouts"], counts["interrupted"]) == (4, 2, 2, 1)
    assert counts["port_errors"] == 0 and tally.dropped() == 1
    assert full(tally.totals(), tally.dropped()) == [
        "link to address 128 on /dev/o'clock: 4 attempts, 2 retries, 2 time-outs, 0 CRC mismatches, 0 cut short, "
        "0 wrong acknowledgements, 0 port errors, 1 interrupted",
        "1 trace line could not be written in time; the counts are those of the counters lines"]
