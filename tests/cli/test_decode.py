"""`torquill decode`: every attempt of a trace as the call it belongs to,
faults in words, the JSON objects' schema, and the summary per address."""

import json
import os
import subprocess
import sys

import pytest
from cli_processes import torquill

LINE = "0.001000 port=/dev/ttyX address=128 command={c} exchange={e} attempt={a} outcome={o} sent={s} received={r}"

# (command, exchange, attempt, outcome, sent, received, extra fields) -> the decoded call and result.
CASES = [
    (0, "write", 1, "ack", "800040739E", "FF", "", "set_speed(M1, 64) -> ack"),
    (0, "write", 2, "ack", "800040739E", "FF", "", "set_speed(M1, 64) -> ack after 2 attempts"),
    (1, "write", 1, "ack", "800101184A", "FF", "", "set_speed(M1, -1) -> ack"),
    (5, "write", 1, "ack", "80057F4BD7", "FF", "", "set_speed(M2, -127) -> ack"),
    (9, "write", 1, "ack", "800905D167", "FF", "", "drive(-5) -> ack"),
    (11, "write", 1, "ack", "800B64CB82", "FF", "", "turn(-100) -> ack"),
    (32, "write", 1, "ack", "8020012C8D21", "FF", "", "set_speed_duty(M1, 300) -> ack"),
    (33, "write", 1, "ack", "8021FFFF8000E99D", "FF", "", "set_speed_duty(M2, -32768) -> ack"),
    (34, "write", 1, "ack", "8022FFFFFED4A7E0", "FF", "", "drive_duty(-300) -> ack"),
    (20, "write", 1, "ack", "8014492D", "FF", "", "reset_encoders() -> ack"),
    (22, "write", 1, "ack", "8016000186A02E1B", "FF", "", "set_encoder(M1, 100000) -> ack"),
    (23, "write", 1, "ack", "8017FFFFFFFF2E61", "FF", "", "set_encoder(M2, -1) -> ack"),
    (14, "write", 1, "ack", "800EFF06A5", "FF", "", "set_serial_timeout(255) -> ack"),
    # Four values of widths by magnitude: read when only one split fits, else every reading shown.
    (28, "write", 1, "ack", "801C010203040000", "FF", "", "set_velocity_pid(M1, 4, 2, 3, 1) -> ack"),
    (28, "write", 1, "ack", "801C030102ABE07032", "FF", "",
     "set_velocity_pid(M1, payload 030102ABE0: 44000, 1, 2, 3 or 224, 1, 683, 3 or 224, 258, 171, 3 "
     "or 224, 2, 171, 769) -> ack"),
    (16, "read", 1, "value", "8010", "000000640076 93".replace(" ", ""), "", "read_encoder(M1) -> 100 (status 0)"),
    (16, "read", 1, "value", "8010", "8000000104E018", "", "read_encoder(M1) -> -2147483647 (status 4, wrapped up)"),
    (16, "read", 1, "value", "8010", "7FFFFFFF015E1C", "",
     "read_encoder(M1) -> 2147483647 (status 1, wrapped down)"),
    (17, "read", 1, "value", "8011", "000000640033 33".replace(" ", ""), "", "read_encoder(M2) -> 100 (status 0)"),
    (18, "read", 1, "value", "8012", "000001F401C229", "", "read_encoder_speed(M1) -> -500 (status 1)"),
    (18, "read", 1, "value", "8012", "FFFFFFFF00E7AD", "", "read_encoder_speed(M1) -> 4294967295 (status 0)"),
    (19, "read", 1, "value", "8013", "000001F402B7EA", "", "read_encoder_speed(M2) -> 500 (status 2)"),
    (30, "read", 1, "value", "801E", "000001F401C9CA", "", "read_raw_speed(M1) -> 499 (status 1)"),
    (31, "read", 1, "value", "801F", "0000000001645F", "", "read_raw_speed(M2) -> -1 (status 1)"),
    (108, "read", 1, "value", "806C", "000003E8FFFFFC181F95", "", "read_avg_speed(M1|M2) -> M1 1000, M2 -1000"),
    (111, "read", 1, "value", "806F", "0000000AFFFFFFF6CA0D", "", "read_speed_error(M1|M2) -> M1 10, M2 -10"),
    (114, "read", 1, "value", "8072", "FFFFFFFF0000000296E4", "", "read_position_error(M1|M2) -> M1 -1, M2 2"),
    (15, "read", 1, "value", "800F", "FF3594", "", "read_serial_timeout() -> 255"),
    # Faults, in words, their outcome's name after them.
    (0, "write", 1, "timeout", "800040739E", "-", "", "set_speed(M1, 64) -> no reply (timeout), attempt 1"),
    (0, "write", 3, "wrong_ack", "800040739E", "80", "",
     "set_speed(M1, 64) -> wrong acknowledgement 80 (wrong_ack), attempt 3"),
    (16, "read", 1, "cut_short", "8010", "000000", "", "read_encoder(M1) -> reply cut short after 3 bytes (cut_short)"),
    (16, "read", 1, "crc_mismatch", "8010", "0000000000B182", "", "read_encoder(M1) -> CRC mismatch (crc_mismatch)"),
    (16, "read", 1, "port_error", "8010", "-", " error=Input/output%20error%20(os%20error%205)",
     "read_encoder(M1) -> port error: Input/output error (os error 5) (port_error)"),
    (0, "write", 1, "port_error", "-", "-", ' error="device \\"gone\\""',  # the older, quoted error text
     "set_speed(payload -) -> port error: device \"gone\" (port_error), attempt 1"),
    (16, "read", 1, "interrupted", "8010", "-", " error=interrupted%20by%20a%20signal",
     "read_encoder(M1) -> interrupted: interrupted by a signal (interrupted)"),
    # A stranger's error text never reaches the terminal as control characters.
    (16, "read", 1, "port_error", "8010", "-", " error=%1B]0;owned%07", "read_encoder(M1) -> port error: "
     "\\x1b]0;owned\\x07 (port_error)"),
    # What no method sends still shows, by its bytes.
    (99, "read", 1, "value", "8063", "0102", "", "command_99(-) -> reply -"),
    (0, "write", 1, "ack", "800001020000", "FF", "", "set_speed(payload 0102) -> ack"),
    (1, "write", 1, "ack", "8001000000", "FF", "", "set_speed(payload 00) -> ack"),  # speed 0 goes out forward
]


def line_of(case):
    command, exchange, attempt, outcome, sent, received, extra, _ = case
    return LINE.format(c=command, e=exchange, a=attempt, o=outcome, s=sent, r=received) + extra


def test_every_outcome_and_every_method_reads_as_its_call(tmp_path):
    trace = tmp_path / "run.trace"
    trace.write_text("# trace version=2 port=/dev/ttyX opened=2027-01-01T00:00:00Z pid=1\n"
                     + "".join(line_of(case) + "\n" for case in CASES))
    result = torquill("decode", trace)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "# opened: version=2 port=/dev/ttyX opened=2027-01-01T00:00:00Z pid=1"
    assert lines[1:-1] == ["0.001000 128 " + case[-1] for case in CASES]


def test_the_summary_counts_calls_failed_calls_and_faults_per_address(tmp_path):
    write = "{t} port={p} address={a} command=0 exchange=write attempt={n} outcome={o} sent=800040739E received=-\n"
    trace = tmp_path / "run.trace"
    trace.write_text(
        write.format(t="0.1", p="/dev/A", a=128, n=1, o="timeout")
        + write.format(t="0.2", p="/dev/A", a=128, n=2, o="ack")  # succeeded on its repeat
        + write.format(t="0.3", p="/dev/A", a=129, n=1, o="timeout")
        + write.format(t="0.4", p="/dev/A", a=128, n=1, o="wrong_ack")  # another object's line between
        + write.format(t="0.5", p="/dev/A", a=129, n=2, o="timeout")
        + write.format(t="0.6", p="/dev/A", a=129, n=3, o="timeout")  # never answered: failed
        + write.format(t="0.7", p="/dev/A", a=128, n=2, o="interrupted")  # ended by Ctrl-C: failed
        + "not a trace line\n" + "x" * 70000 + "\n"
        # No time the module writes: JSON has no NaN.
        + write.format(t="nan", p="/dev/A", a=128, n=1, o="ack") + write.format(t="inf", p="/dev/A", a=128, n=1, o="ack"))
    result = torquill("decode", trace)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-3:] == [
        "address 128 on /dev/A: 2 calls, 1 failed; 4 attempts; faults: interrupted 1, timeout 1, wrong_ack 1",
        "address 129 on /dev/A: 1 calls, 1 failed; 3 attempts; faults: timeout 3",
        "lines not read: 3 not trace lines, 1 longer than 65536 bytes"]


ATTEMPT_KEYS = {"record": str, "schema": int, "line": int, "time": float, "port": str, "address": int,
                "command": int, "call": (str, type(None)), "arguments": (dict, type(None)), "exchange": str,
                "attempt": int, "outcome": str, "fault": bool, "result": (dict, type(None)), "text": str,
                "sent": str, "received": str, "error": (str, type(None))}


def test_json_gives_one_object_per_attempt_then_a_summary_per_address(tmp_path):
    trace = tmp_path / "run.trace"
    trace.write_text("# trace version=2 port=/dev/ttyX opened=2027-01-01T00:00:00Z pid=1\n"
                     + "".join(line_of(case) + "\n" for case in CASES))
    result = torquill("decode", "--json", "-", stdin=open(trace))
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    attempts, summaries = records[:-1], records[-1:]
    assert len(attempts) == len(CASES)
    for record in attempts:
        assert set(record) == set(ATTEMPT_KEYS)
        for key, kind in ATTEMPT_KEYS.items():
            assert isinstance(record[key], kind), (key, record)
        assert record["record"] == "attempt" and record["schema"] == 1
    by_text = {record["text"]: record for record in attempts}
    speed = by_text["set_speed(M1, -1) -> ack"]
    assert (speed["call"], speed["arguments"], speed["result"], speed["fault"]) == (
        "set_speed", {"motor": "M1", "speed": -1}, None, False)
    assert speed["line"] == 4 and speed["sent"] == "800101184A" and speed["received"] == "FF"
    pid = by_text["set_velocity_pid(M1, 4, 2, 3, 1) -> ack"]
    assert pid["arguments"] == {"motor": "M1", "qpps": 4, "proportional": 2, "integral": 3, "derivative": 1}
    encoder = by_text["read_encoder(M1) -> -2147483647 (status 4, wrapped up)"]
    assert encoder["arguments"] == {"motor": "M1"} and encoder["result"] == {"count": -2147483647, "status": 4}
    average = by_text["read_avg_speed(M1|M2) -> M1 1000, M2 -1000"]
    assert average["arguments"] == {"motor": None} and average["result"] == {"M1": 1000, "M2": -1000}
    gone = by_text["read_encoder(M1) -> port error: Input/output error (os error 5) (port_error)"]
    assert gone["fault"] and gone["error"] == "Input/output error (os error 5)" and gone["received"] == ""
    assert by_text["command_99(-) -> reply -"]["call"] is None
    assert summaries == [{"record": "summary", "schema": 1, "port": "/dev/ttyX", "address": 128,
                          "calls": len(CASES) - 2, "failed_calls": 7, "attempts": len(CASES),
                          "faults": {"crc_mismatch": 1, "cut_short": 1, "interrupted": 1, "port_error": 3,
                                     "timeout": 1, "wrong_ack": 1}}]


@pytest.mark.parametrize("name, message", [("none.trace", "No such file or directory"),
                                           (".", "Is a directory")])
def test_a_file_that_cannot_be_read_is_a_clear_error(tmp_path, name, message):
    result = torquill("decode", tmp_path / name)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip() == "torquill decode: cannot read %s: %s" % (tmp_path / name, message)


@pytest.mark.parametrize("stdin, stdout, message", [
    (subprocess.DEVNULL, open(os.devnull, "w"), None),
    (-1, None, "cannot read standard input: it is closed"),
    ("trace", "/dev/full", "cannot write standard output: No space left on device"),
])
def test_closed_standard_input_and_a_full_output_are_clear_errors(tmp_path, stdin, stdout, message):
    trace = tmp_path / "run.trace"
    trace.write_text(line_of(CASES[0]) + "\n")
    if stdin == "trace":
        stdin = open(trace)
    if stdout == "/dev/full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        stdout = open("/dev/full", "w")
    closing = {} if stdin != -1 else {"preexec_fn": lambda: os.close(0)}
    result = subprocess.run([sys.executable, "-m", "torquill_cli", "decode", "-"], stdin=None if stdin == -1 else stdin,
                            stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60, **closing)
    if message is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1 and result.stderr.strip() == "torquill decode: " + message
