"""The torquill_sim fixture as a user's own suite sees it."""

import importlib.util
import os

import pytest

SOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "simulator"))

pytest_plugins = ["pytester"]

USER_SUITE = '''
import os

import pytest
from torquill_python import Motor, Torquill

closed = []


def test_sees_what_the_code_sent(torquill_sim):
    controller = Torquill(torquill_sim.port, 38400, 1000, 3, 128)
    torquill_sim.set_state(motor=1, speed=500)
    assert controller.read_encoder_speed(Motor.M1) == 500
    torquill_sim.inject("drop")
    assert controller.drive(10) is True
    assert torquill_sim.received().startswith(bytes.fromhex("80 12"))
    assert [e["command"] for e in torquill_sim.exchanges()] == [18, 8, 8]
    closed.append(torquill_sim.pid)


def test_the_previous_simulator_is_gone(torquill_sim):
    with pytest.raises(ProcessLookupError):
        os.kill(closed[0], 0)
    assert torquill_sim.pid != closed[0]


@pytest.mark.torquill_sim(addresses=(128, 129))
def test_marker_options(torquill_sim):
    controller = Torquill(torquill_sim.port, 38400, 1000, 3, 128)
    assert controller.set_serial_timeout(7, 129) is True
    assert torquill_sim.state(address=129)["serial_timeout"] == 7
'''


@pytest.fixture
def user_suite(pytester, monkeypatch):
    """A suite in its own pytest process, as a user runs it: the extension
    module cannot be initialised twice in one interpreter.  The plugin is
    found through its entry point; the package comes from the sources."""
    if importlib.util.find_spec("torquill_python") is None:
        pytest.skip("torquill_python is not installed")
    monkeypatch.setenv("PYTHONPATH", SOURCES)
    pytester.makepyfile(test_user=USER_SUITE)
    return pytester


def test_fixture_serves_a_users_suite(user_suite):
    # --strict-markers: the plugin registers its marker.
    result = user_suite.runpytest_subprocess("--strict-markers")
    result.assert_outcomes(passed=3)


def test_fixture_can_be_switched_off_by_its_plugin_name(user_suite):
    result = user_suite.runpytest_subprocess("-p", "no:torquill_sim")
    result.assert_outcomes(errors=3)
    result.stdout.fnmatch_lines(["*fixture 'torquill_sim' not found*"])
