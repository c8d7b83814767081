"""The watchdog drive and step arm: never shorter than the quiet a failed
exchange can leave on the line (the next request waits up to twice the
time-out for a late reply), so that one damaged reply cannot stop the
motors."""

import pytest

from torquill_cli.watchdog import period_for


@pytest.mark.parametrize("timeout_ms, tenths", [
    (1, 5), (100, 5), (200, 5),  # the usual time-outs: 0.5 s
    (201, 6), (300, 7), (1000, 21),  # twice the time-out and 0.1 s, rounded up
    (12700, 255), (60000, 255),  # the longest setting the controller takes
])
def test_the_watchdog_outlasts_the_wait_after_a_failed_exchange(timeout_ms, tenths):
    assert period_for(timeout_ms) == tenths
