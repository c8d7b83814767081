"""What the port does to a serial adapter's modem lines and serial flags when
it opens and closes, seen through the emulated UART's log."""
import pytest

ASYNC_LOW_LATENCY = 0x2000
DRIVER_FLAGS = 0x10000040  # the emulated driver's flags before anyone asks

OPEN_EXCHANGE_CLOSE = """
    import fcntl, json, os, struct, termios
    from torquill_python import Motor, Torquill

    probe = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    controller = Torquill(port, baud_rate, 200, 3, 128)
    lines = struct.unpack("i", fcntl.ioctl(probe, termios.TIOCMGET, bytes(4)))[0]
    acknowledged = controller.set_speed(Motor.M1, 10)
    del controller
    print(json.dumps({"lines": lines, "acknowledged": acknowledged}))
"""


def calls(records):
    return [(r["request"], r["arg"], r["result"]) for r in records]


@pytest.mark.parametrize("baud_rate", [38400, 250000])
def test_open_raises_dtr_after_the_line_settings_then_asks_for_low_latency_and_close_puts_it_back(
        line, run_on_adapter, baud_rate):
    outcome, records = run_on_adapter(OPEN_EXCHANGE_CLOSE, port=line.port, baud_rate=baud_rate)

    assert outcome == {"lines": 0x002, "acknowledged": True}  # DTR on, RTS off, while open
    assert calls(records) == [
        ("TIOCMBIS", "DTR", "0"),
        ("TIOCMBIC", "RTS", "0"),
        ("TIOCGSERIAL", "none", "0"),
        ("TIOCSSERIAL", hex(DRIVER_FLAGS | ASYNC_LOW_LATENCY), "0"),
        ("TIOCMGET", "none", "0"),  # the probe, while the port is open
        ("TIOCGSERIAL", "none", "0"),
        ("TIOCSSERIAL", hex(DRIVER_FLAGS), "0"),
    ]
    # DTR went on with the requested speed, 8N1 and raw mode already in force.
    assert records[0]["line"] == f"{baud_rate}-8N1-raw"
    assert records[-1]["flags"] == DRIVER_FLAGS


def test_a_driver_already_at_low_latency_is_left_alone(line, run_on_adapter):
    already = DRIVER_FLAGS | ASYNC_LOW_LATENCY
    outcome, records = run_on_adapter(OPEN_EXCHANGE_CLOSE, port=line.port, baud_rate=38400,
                                      serial_flags=already)
    assert outcome["acknowledged"] is True
    assert [r["request"] for r in records] == ["TIOCMBIS", "TIOCMBIC", "TIOCGSERIAL", "TIOCMGET"]
    assert all(r["flags"] == already for r in records)


@pytest.mark.parametrize("refusal", ["TIOCSSERIAL=EINVAL", "TIOCSSERIAL=EPERM", "TIOCSSERIAL=ENOTTY",
                                     "TIOCGSERIAL=ENOTTY"])
def test_a_driver_that_refuses_low_latency_still_opens(line, run_on_adapter, refusal):
    outcome, records = run_on_adapter(OPEN_EXCHANGE_CLOSE, port=line.port, baud_rate=38400, fail=refusal)

    assert outcome == {"lines": 0x002, "acknowledged": True}
    request, error = refusal.split("=")
    refused = [r for r in records if r["request"] == request]
    assert len(refused) == 1 and refused[0]["result"] == error
    # Nothing was changed, so nothing is put back at close.
    assert not any(r["request"] == "TIOCSSERIAL" and r["result"] == "0" for r in records)
    assert all(r["flags"] == DRIVER_FLAGS for r in records)


@pytest.mark.parametrize("failure", ["TIOCMBIS=EIO", "TIOCMBIC=EIO"])
def test_a_modem_line_failure_fails_the_opening_and_leaves_nothing_open(line, run_on_adapter, failure):
    outcome, records = run_on_adapter("""
        import fcntl, json, os
        from torquill_python import Torquill

        before = sorted(os.listdir("/proc/self/fd"))
        try:
            Torquill(port, 38400, 200, 3, 128)
            text = None
        except RuntimeError as error:
            text = str(error)
        after = sorted(os.listdir("/proc/self/fd"))
        # The failed opening holds no lock on the port either.
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print(json.dumps({"text": text, "same_descriptors": before == after}))
    """, port=line.port, fail=failure)

    text = outcome["text"]
    assert text is not None and text.startswith("couldn't make a new connection\n")
    assert text.endswith("\n    1: Input/output error")
    assert outcome["same_descriptors"]
    request = failure.split("=")[0]
    assert calls(records)[-1] == (request, "DTR" if request == "TIOCMBIS" else "RTS", "EIO")
    assert line.received() == b""


OPEN_OR_FAIL = """
    import json, os, termios
    from torquill_python import Motor, Torquill

    probe = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # the line at 9600 beforehand
    settings = termios.tcgetattr(probe)
    settings[4] = settings[5] = termios.B9600
    termios.tcsetattr(probe, termios.TCSANOW, settings)
    os.close(probe)
    before = sorted(os.listdir("/proc/self/fd"))
    try:
        controller = Torquill(port, baud_rate, 200, 3, 128)
        text = None
        acknowledged = controller.set_speed(Motor.M1, 10)
        del controller
    except RuntimeError as error:
        text, acknowledged = str(error), None
    after = sorted(os.listdir("/proc/self/fd"))
    print(json.dumps({"text": text, "acknowledged": acknowledged, "same_descriptors": before == after}))
"""


@pytest.mark.parametrize("baud_rate, held", [(115200, None), (38400, None), (111000, None),
                                             (250000, 9600), (119000, 9600)])
def test_a_rate_beyond_the_uarts_clock_fails_the_opening_with_both_rates(line, run_on_adapter, baud_rate, held):
    # A 16550 clocked for at most 115200 baud keeps the speed it had (9600 on a
    # fresh line) for a faster rate, and says nothing; within a few percent of
    # what it can make, the line still carries the bytes.
    outcome, records = run_on_adapter(OPEN_OR_FAIL, port=line.port, baud_rate=baud_rate, baud_base=115200)
    if held is None:
        assert outcome == {"text": None, "acknowledged": True, "same_descriptors": True}
        assert records[0]["line"] == f"{baud_rate}-8N1-raw"
        return
    assert outcome["text"] == (
        "couldn't make a new connection\n\nCaused by:\n"
        "    0: error while while creating a new serialport using following values:\n"
        f"       port_name: {line.port}\n       baud_rate: {baud_rate}\n       timout: 200ms\n"
        "       retries: 3\n"
        f"    1: the driver cannot run at {baud_rate} baud: the line stays at {held} baud")
    assert outcome["same_descriptors"]
    # DTR never went on, and nothing reached the line.
    assert records == []
    assert line.received() == b""


def test_flags_are_put_back_when_the_object_is_dropped_after_a_failed_call(run_on_adapter):
    outcome, records = run_on_adapter("""
        import json, os
        from torquill_python import Torquill

        master, slave = os.openpty()  # a line nobody answers
        path = os.ttyname(slave)
        os.close(slave)

        def use():
            controller = Torquill(path, 38400, 20, 2, 128)
            controller.drive(1)

        def flag_writes():
            with open(os.environ["EMULATED_UART_LOG"]) as log:
                return sum("request=TIOCSSERIAL" in row for row in log)

        try:
            use()
        except RuntimeError as error:
            kept = error.__traceback__  # keeps use()'s frame, and the controller, alive
            message = str(error)
        while_kept = flag_writes()
        del kept
        print(json.dumps({"message": message, "while_kept": while_kept, "after": flag_writes()}))
    """)
    assert outcome == {"message": "timeout after 2", "while_kept": 1, "after": 2}
    set_, restore = [r for r in records if r["request"] == "TIOCSSERIAL"]
    assert set_["flags"] == DRIVER_FLAGS | ASYNC_LOW_LATENCY
    assert restore["flags"] == DRIVER_FLAGS


def test_a_forked_child_that_drops_its_copy_leaves_the_parents_port_as_it_is(line, run_on_adapter):
    outcome, records = run_on_adapter("""
        import json, os
        from torquill_python import Motor, Torquill

        controller = Torquill(port, 38400, 200, 3, 128)
        child = os.fork()
        if child == 0:
            del controller  # the child's copy of the object, as a multiprocessing worker's ends
            os._exit(0)
        os.waitpid(child, 0)
        acknowledged = controller.set_speed(Motor.M1, 10)
        del controller
        print(json.dumps({"child": child, "parent": os.getpid(), "acknowledged": acknowledged}))
    """, port=line.port)

    assert outcome["acknowledged"] is True
    flag_writes = [(int(r["pid"]), r["flags"]) for r in records if r["request"] == "TIOCSSERIAL"]
    assert flag_writes == [(outcome["parent"], DRIVER_FLAGS | ASYNC_LOW_LATENCY), (outcome["parent"], DRIVER_FLAGS)]


def test_a_forked_child_lets_go_of_the_port_and_cannot_use_it(line, run_on_adapter):
    # A multiprocessing worker forked while the object lives: once the parent
    # drops its object the port is free, whatever the child still holds.
    outcome, _ = run_on_adapter("""
        import json, os
        from torquill_python import Motor, Torquill

        controller = Torquill(port, 38400, 200, 3, 128)
        said_read, said_write = os.pipe()
        go_read, go_write = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                controller.set_speed(Motor.M1, 10)
                said = "the call went through"
            except RuntimeError as error:
                said = str(error)
            os.write(said_write, said.encode())
            os.read(go_read, 1)  # alive, with its copy of the object, until the parent is done
            os._exit(0)
        child_said = os.read(said_read, 4096).decode()
        del controller
        try:
            again = Torquill(port, 38400, 200, 3, 128)
            reopened = again.set_speed(Motor.M1, 20)
            del again
        except RuntimeError as error:
            reopened = str(error)
        os.write(go_write, b"x")
        os.waitpid(child, 0)
        print(json.dumps({"child": child_said, "reopened": reopened}))
    """, port=line.port)
    assert outcome == {"child": "this port was opened by the parent process: a forked child cannot use it",
                       "reopened": True}


TCGETS2, TCSETS2 = 0x802C542A, 0x402C542B


@pytest.mark.parametrize("baud_rate, reason", [(38400, None), (115200, None),
                                               (250000, "Inappropriate ioctl for device")])
def test_a_driver_without_the_exact_speed_requests_still_opens_at_the_rates_of_the_table(
        line, run_on_adapter, baud_rate, reason):
    # A driver or emulator that answers only the plain requests: a rate of the
    # kernel's table is set and read back through them, any other needs the
    # exact ones and fails with the driver's answer.
    outcome, records = run_on_adapter(OPEN_OR_FAIL, port=line.port, baud_rate=baud_rate,
                                      fail=f"{TCGETS2:#x}=ENOTTY,{TCSETS2:#x}=ENOTTY")
    if reason is None:
        assert outcome == {"text": None, "acknowledged": True, "same_descriptors": True}
        assert records[0]["line"] == f"{baud_rate}-8N1-raw"
    else:
        assert outcome["text"].endswith(f"    1: {reason}")
        assert outcome["same_descriptors"]


# As a user without root, whom the terminal's own exclusive flag would turn
# away: however the first holder ends, the port is free again afterwards; while
# it is held, a second opener is refused. Each step runs in a child that
# drops root (or runs as it is, when the test is not root) and ends with
# os._exit, as a multiprocessing worker does: no object is released.
UNPRIVILEGED = """
    import fcntl, json, os, stat
    from torquill_python import Torquill

    def unprivileged(step):
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                os.write(write, json.dumps(step()).encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            said = pipe.read()
        os.waitpid(child, 0)
        return json.loads(said)

    def reason(error):
        return str(error).splitlines()[-1].strip()

    held = []

    def hold_and_try_a_second():
        held.append(Torquill(port, 38400, 200, 3, 128))  # still held at os._exit
        try:
            Torquill(port, 38400, 200, 3, 128)
            return "a second one opened"
        except RuntimeError as error:
            return reason(error)

    def fail_to_open():
        try:
            Torquill(port, 38400, 200, 3, 128)
            return "opened"
        except RuntimeError as error:
            return reason(error)

    def open_and_lock():
        try:
            fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return "free"
        except OSError as error:
            return os.strerror(error.errno)

    mode = stat.S_IMODE(os.stat(port).st_mode)
    os.chmod(port, 0o666)
    try:
        first = unprivileged(fail_to_open if failing else hold_and_try_a_second)
        after = unprivileged(open_and_lock)
    finally:
        os.chmod(port, mode)
    print(json.dumps([first, after]))
"""


@pytest.mark.parametrize("fail, first", [
    (None, "1: Resource temporarily unavailable"),  # held, then the process ends without releasing it
    ("TIOCMBIS=EIO", "1: Input/output error"),  # the opening fails after the port was locked
])
def test_without_root_the_port_is_free_again_however_its_holder_ended(line, run_on_adapter, fail, first):
    outcome, _ = run_on_adapter(UNPRIVILEGED, port=line.port, fail=fail, failing=fail is not None)
    assert outcome == [first, "free"]


def test_the_reply_is_awaited_from_when_the_request_has_left_the_port(line, run_on_adapter):
    # At 1200 baud the 20 bytes of set_velocity_pid take 167 ms on the wire:
    # longer than the 150 ms time-out, which counts from when they are out.
    outcome, _ = run_on_adapter("""
        import json, os, termios
        from torquill_python import Motor, Torquill

        controller = Torquill(port, 1200, 150, 2, 128)
        acknowledged = controller.set_velocity_pid(Motor.M1, 100000, 70000, 80000, 90000)
        termios.tcdrain(os.open(port, os.O_RDWR | os.O_NOCTTY))  # whatever is still queued goes out
        print(json.dumps(acknowledged))
    """, port=line.port, transmit=True)
    assert outcome is True
    packet = bytes.fromhex("80 1C 00 01 5F 90 00 01 11 70 00 01 38 80 00 01 86 A0")
    received = line.received(settle=0.3)
    assert received[:-2] == packet  # sent once: no attempt timed out while it was still going out
