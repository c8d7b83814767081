"""What an exchange waits for on transmitters that take line time: a UART's,
one that counts its queue in whole USB buffers as cdc_acm does, and one whose
device has stopped taking bytes. The module runs under the emulated UART
(tests/emulated_uart, EMULATED_UART_TRANSMIT)."""
import pytest

EXCHANGES = """
    import json, statistics, time
    from torquill_python import Motor, Torquill

    controller = Torquill(port, 38400, 1000, 1, 128)
    times = []
    for _ in range(50):
        started = time.perf_counter()
        count = controller.read_encoder(Motor.M1)
        times.append((time.perf_counter() - started) * 1000)
    print(json.dumps({"median": statistics.median(times), "longest": max(times), "count": count}))
"""


@pytest.mark.parametrize("transmitter", ["1", "cdc_acm"])
def test_a_reply_is_read_as_soon_as_it_comes_whatever_the_driver_reports_as_queued(line, run_on_adapter,
                                                                                     transmitter):
    # cdc_acm reports 1280 bytes queued while a request of two is in flight:
    # 333 ms at 38400 baud if it were taken for bytes on the wire.
    line.set_state(motor=1, count=1234)
    outcome, _ = run_on_adapter(EXCHANGES, port=line.port, transmit=transmitter)
    figures = f"median {outcome['median']:.1f} ms, longest {outcome['longest']:.1f} ms of a 1000 ms time-out"
    print(f"\n{transmitter} transmitter, 50 read_encoder exchanges at 38400 baud: {figures}")
    assert outcome["count"] == 1234
    assert outcome["median"] < 100, figures  # the request needs 0.5 ms on the wire


def test_a_device_that_takes_nothing_fails_the_write_once_and_dropping_the_object_does_not_wait(
        line, run_on_adapter):
    outcome, _ = run_on_adapter("""
        import array, fcntl, json, os, termios, time
        from torquill_python import Motor, Torquill

        probe = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # kept open: closing it would wait
        controller = Torquill(port, 38400, 200, 3, 128)
        started = time.monotonic()
        try:
            controller.set_speed(Motor.M1, 10)
            text = None
        except RuntimeError as error:
            text = str(error)
        failed_after = time.monotonic() - started
        queued = array.array("i", [0])
        fcntl.ioctl(probe, termios.TIOCOUTQ, queued)
        started = time.monotonic()
        del controller
        dropped_after = time.monotonic() - started
        print(json.dumps({"text": text, "failed_after": failed_after, "queued": queued[0],
                          "dropped_after": dropped_after}))
    """, port=line.port, transmit="stalled")

    print(f"\na device that takes nothing, 200 ms time-out: the call failed after {outcome['failed_after']:.3f} s, "
          f"dropping the object took {outcome['dropped_after']:.3f} s")
    assert outcome["text"] == "failed to write whole buffer"
    assert outcome["queued"] == 5  # one copy of the request: no attempt queued another behind it
    assert 0.2 <= outcome["failed_after"] < 1.0  # the time-out and the one look at the queue
    assert outcome["dropped_after"] < 1.0  # the driver's closing wait here is 30 s
    assert line.received() == b""
