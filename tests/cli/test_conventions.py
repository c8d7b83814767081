"""What every `torquill` command shares: exit statuses, argument errors in
plain words, --version, and JSON for scripts."""

import json
import os
import signal
import subprocess
import sys
import time
from importlib import metadata

import pytest
from cli_processes import _sigint_default, start_torquill, torquill, without_counters
from test_ports import make_tree

from torquill_sim import Simulator

NONE = "/dev/ttyTORQUILL-none"
STEP = ["--motor", "M1", "--speed", 10]


@pytest.fixture(scope="module")
def sim():
    with Simulator(frozen=False, time_constant=0.01) as sim:
        yield sim


@pytest.mark.parametrize("args, status, stderr", [
    (["ports", "--root", "{tmp}"], 0, ""),
    (["scan", "{port}", "--baud", 38400, "--address", 128], 0, ""),
    (["monitor", "{port}", "--count", 1, "--interval", 0.01], 0, ""),
    (["step", "{port}", *STEP, "--seconds", 0.1], 0, ""),
    (["scan", "{port}", "--baud", 38400, "--address", 140], 1,
     "torquill scan: no controller answered on {port} (1 baud rate x 1 address in "),
    (["monitor", NONE], 1, "torquill monitor: cannot open %s: No such file or directory" % NONE),
    (["step", NONE, *STEP], 1, "torquill step: cannot open %s: No such file or directory" % NONE),
    ([], 2, "torquill: error: the following arguments are required: COMMAND"),
    (["ports", "--root", "/nonexistent"], 2, "torquill ports: error: argument --root: "
                                            "/nonexistent is not a folder"),
    (["scan", "{port}", "--address", "129-131"], 2, "torquill scan: error: argument --address: "
                                                    "'129-131' is not a whole number: give a number from 0 to 255"),
    (["scan", "{port}", "--baud", "abc"], 2, "torquill scan: error: argument --baud: "
                                             "'abc' is not a whole number: give a whole number of 1 or more"),
    (["monitor", "{port}", "--count", -5], 2, "torquill monitor: error: argument --count: "
                                              "-5 is too small: give a whole number of 1 or more"),
    (["monitor", "{port}", "--interval", -1], 2, "torquill monitor: error: argument --interval: "
                                                 "-1 is too small: give a number greater than 0"),
    (["step", "{port}", *STEP, "--qpps", 0], 2, "torquill step: error: argument --qpps: "
                                                "0 is too small: give a number greater than 0"),
    (["step", "{port}", *STEP, "--retries", 0], 2, "torquill step: error: argument --retries: "
                                                   "0 is out of range: give a number from 1 to 255"),
    (["--versio"], 2, "torquill: error: unrecognized option --versio (did you mean --version?)"),
    (["--colour", "monitor", "{port}"], 2, "torquill: error: unrecognized arguments: --colour"),
    (["step", "{port}", *STEP, "--second", 1], 2,
     "torquill: error: unrecognized arguments: --second 1 (did you mean --seconds?)"),
    (["-v", "monitor", "{port}"], 2,
     "torquill: error: unrecognized arguments: -v (an option of torquill monitor: give it after the command)"),
    (["--"], 2, "torquill: error: the following arguments are required: COMMAND"),
    (["scan", "{port}", "--baud", "9600,,38400"], 2, "torquill scan: error: argument --baud: "
                                                     "'9600,,38400' has an empty value"),
    (["scan", "{port}", "--address", "128,"], 2, "torquill scan: error: argument --address: "
                                                 "'128,' has an empty value"),
])
def test_exit_status_and_message(sim, tmp_path, args, status, stderr):
    (tmp_path / "sys" / "class" / "tty").mkdir(parents=True)
    sim.clear()
    result = torquill(*[str(a).format(port=sim.port, tmp=tmp_path) for a in args])
    assert result.returncode == status, result.stderr
    said = without_counters(result.stderr).splitlines()
    if not stderr:  # a success says nothing but the counters
        assert said == [], result.stderr
    elif status == 2:  # the usage, then the error
        assert said[0].startswith("usage: torquill") and said[-1].startswith(stderr), result.stderr
    else:  # a failure is one line, the counters after it
        assert len(said) == 1 and said[0].startswith(stderr.format(port=sim.port)), result.stderr
    if status == 2:
        assert sim.received() == b""


@pytest.mark.parametrize("args", [
    ["monitor", "{port}", "--interval", 0.01],
    ["step", "{port}", *STEP, "--seconds", 60],
    ["scan", "{port}", "--address", 140, "--timeout", 1000],
])
def test_ctrl_c_ends_every_command_with_130(sim, args):
    sim.clear()
    process = start_torquill(*[str(a).format(port=sim.port) for a in args])
    deadline = time.monotonic() + 30
    while not sim.received(settle=0):
        assert time.monotonic() < deadline and process.poll() is None, process.communicate()
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    assert "Traceback" not in err


@pytest.mark.parametrize("args, files", [
    (["ports", "--json", "--root", "{tmp}"], []),
    (["scan", "{port}", "--baud", "38400,57600", "--address", 128], []),
    (["monitor", "{port}", "--count", 50, "--interval", 0.01], []),
    (["step", "{port}", *STEP, "--seconds", 0.3, "--csv", "{tmp}/r.csv"], ["r.csv"]),
    (["step", "{port}", "--motor", "M2", "--speed", -40, "--seconds", 0.3, "--plot", "{tmp}/n.svg",
      "--csv", "{tmp}/n.csv"], ["n.svg", "n.csv"]),
])
def test_a_closed_standard_output_ends_quietly_after_the_work_is_done(sim, tmp_path, args, files):
    if any(name.endswith(".svg") for name in files):
        pytest.importorskip("matplotlib")
    make_tree(tmp_path)
    sim.clear()
    reader, writer = os.pipe()
    os.close(reader)  # as `| head -0` does before anything is written
    try:
        result = subprocess.run([sys.executable, "-m", "torquill_cli",
                                 *[str(a).format(port=sim.port, tmp=tmp_path) for a in args]],
                                stdout=writer, stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(writer)
    assert (result.returncode, without_counters(result.stderr)) == (141, "")  # 128 + SIGPIPE, and no traceback
    for name in files:
        assert (tmp_path / name).stat().st_size > 0
    assert sim.state()["m1"]["commanded"] == sim.state()["m2"]["commanded"] == 0


@pytest.mark.parametrize("args", [["step", "{port}", *STEP, "--seconds", 0.3], ["monitor", "{port}", "--count", 5]])
def test_a_full_standard_output_is_one_line_and_a_failure_after_the_work_is_done(sim, args):
    sim.set_state(serial_timeout=7)
    with open("/dev/full", "w") as full:
        result = subprocess.run([sys.executable, "-m", "torquill_cli", *[str(a).format(port=sim.port) for a in args]],
                                stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert (result.returncode, without_counters(result.stderr)) == (
        1, "torquill %s: standard output cannot be written (No space left on device)\n" % args[0])
    assert (sim.state()["m1"]["commanded"], sim.state()["serial_timeout"]) == (0, 7)


@pytest.mark.parametrize("args, stream, ending", [
    # The table ends on a line of its own; the ^C the terminal echoes goes below it.
    (["monitor", "{port}", "--interval", 0.01], "stdout", "\x1b[J\n"),
    # The progress line is cleared: the prompt starts at the left on an empty line.
    (["scan", "{port}", "--address", 140, "--timeout", 1000], "stderr", "\r\x1b[2K"),
])
def test_after_ctrl_c_the_prompt_comes_back_on_a_fresh_line(sim, args, stream, ending):
    master, slave = os.openpty()
    streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: slave}
    process = subprocess.Popen([sys.executable, "-m", "torquill_cli",
                                *[str(a).format(port=sim.port) for a in args]],
                               preexec_fn=_sigint_default, **streams)
    os.close(slave)
    shown = b""
    while len(shown) < 200:
        shown += os.read(master, 4096)
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=30) == 130
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the other side closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    assert shown.decode().replace("\r\n", "\n").endswith(ending)


def test_version_is_the_installed_package_version():
    result = torquill("--version")
    assert (result.returncode, result.stdout) == (0, "torquill %s\n" % metadata.version("torquill_python"))


def test_scan_json_names_the_controller_found(sim_command):
    sim = sim_command("--baud", 57600, "--address", 131)
    result = torquill("scan", sim.port, "--baud", "38400,57600", "--address", "130,131", "--json",
                      "--timeout", 30)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["controllers"] == [{"baud": 57600, "address": 131, "serial_timeout": 0}]
    assert (document["refused"], document["every_rate"]) == ([], [])
    assert (document["port"], document["baud_rates"], document["addresses"]) == (
        sim.port, [38400, 57600], [130, 131])


def test_ports_json_has_every_field(tmp_path):
    make_tree(tmp_path)
    result = torquill("ports", "--json", "--root", tmp_path)
    assert result.returncode == 0, result.stderr
    ports = json.loads(result.stdout)["ports"]
    assert [p["device"] for p in ports] == ["/dev/ttyACM0", "/dev/ttyS1"]
    assert ports[0] == {
        "device": "/dev/ttyACM0", "by_id": "/dev/serial/by-id/usb-Acme_Motor_Controller_ABC123-if00",
        "driver": "cdc_acm", "usb_id": "2e8a:000a", "manufacturer": "Acme",
        "product": "Motor Controller", "serial": "ABC123", "access": "yes", "aliases": [],
        "console": False, "login": None, "accessible": True}
    assert ports[1]["usb_id"] is None
