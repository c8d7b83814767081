"""Opening a controller: its arguments, its failures, and the port's
exclusive hold for as long as the object lives."""
import gc

import pytest

from torquill_python import Torquill


def opening_failure(port, baud, timeout_text, retries, reason):
    return (
        "couldn't make a new connection\n\nCaused by:\n"
        "    0: error while while creating a new serialport using following values:\n"
        f"       port_name: {port}\n"
        f"       baud_rate: {baud}\n"
        f"       timout: {timeout_text}\n"
        f"       retries: {retries}\n"
        f"    1: {reason}"
    )


@pytest.mark.parametrize("timeout, text", [(0, "0ns"), (10, "10ms"), (1500, "1.5s"), (2050, "2.05s"),
                                           (4294967295, "4294967.295s")])
def test_a_missing_device_reports_the_values_used_and_the_reason(timeout, text):
    with pytest.raises(RuntimeError) as raised:
        Torquill("/dev/ttyTORQUILL7", 38400, timeout, 3, 128)
    assert str(raised.value) == opening_failure("/dev/ttyTORQUILL7", 38400, text, 3, "No such file or directory")


@pytest.mark.parametrize("path", ["/dev/null", __file__, ""])
def test_what_is_no_terminal_does_not_open(path):
    with pytest.raises(RuntimeError) as raised:
        Torquill(path, 9600, 10, 1, 1)
    text = str(raised.value)
    assert text.startswith("couldn't make a new connection\n") and f"port_name: {path}\n" in text


def test_a_rate_of_zero_is_refused_and_the_device_is_never_opened(sim):
    # On a serial line 0 baud is the order to hang up; the driver would take it.
    with pytest.raises(RuntimeError) as raised:
        Torquill(sim.port, 0, 100, 3, 128)
    assert str(raised.value) == opening_failure(
        sim.port, 0, "100ms", 3, "a baud rate of 0 hangs the line up: the rate must be above 0")
    del raised
    assert sim.line_settings()["ospeed"] != 0  # the line as it was
    controller = Torquill(sim.port, 38400, 100, 3, 128)  # nothing was left holding the port
    sim.script([{"expect": "80 0F", "reply": ["0A 8A 2E"]}])
    assert controller.read_serial_timeout() == 10


def test_a_name_with_a_nul_is_refused_not_cut_short():
    with pytest.raises(RuntimeError, match="Invalid argument$"):
        Torquill("/dev/null\0/x", 9600, 10, 1, 1)


def test_keywords_are_accepted_like_positions(sim):
    controller = Torquill(address=128, retries=3, timeout=100, baud_rate=38400, port_name=sim.port)
    sim.script([{"expect": "80 0F", "reply": ["0A 8A 2E"]}])
    assert controller.read_serial_timeout() == 10
    del controller
    with pytest.raises(TypeError, match=r"^Torquill.__new__\(\) got multiple values for argument 'port_name'$"):
        Torquill(sim.port, 38400, 100, 3, 128, port_name=sim.port)
    with pytest.raises(TypeError,
                       match=r"^Torquill.__new__\(\) takes 5 positional arguments but 6 were given$"):
        Torquill(sim.port, 38400, 100, 3, 128, 1)


def test_arguments_convert_in_order_before_anything_opens():
    with pytest.raises(TypeError, match="^argument 'baud_rate': "):
        Torquill("/dev/ttyTORQUILL7", 1.5, "not looked at", 3, 128)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        Torquill("/dev/ttyTORQUILL7", 2**32, 10, 3, 128)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        Torquill("/dev/ttyTORQUILL7", -1, 10, 3, 128)
    with pytest.raises(UnicodeEncodeError):
        Torquill("/dev/\udc80", 38400, 10, 3, 128)


def test_the_port_is_held_exclusively_until_the_object_goes(sim):
    first = Torquill(sim.port, 38400, 100, 3, 128)
    with pytest.raises(RuntimeError) as raised:
        Torquill(sim.port, 38400, 100, 3, 128)
    assert str(raised.value).endswith("    1: Resource temporarily unavailable")
    del raised
    del first
    gc.collect()
    second = Torquill(sim.port, 38400, 100, 3, 128)
    sim.script([{"expect": "80 0F", "reply": ["0A 8A 2E"]}])
    assert second.read_serial_timeout() == 10
