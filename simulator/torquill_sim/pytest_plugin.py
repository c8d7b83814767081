"""The ``torquill_sim`` fixture: a simulated controller line for each test.

Installed as a pytest plugin, so any suite in the environment can use it:

    def test_reads_the_timeout(torquill_sim):
        controller = Torquill(torquill_sim.port, 38400, 100, 3, 128)
        assert controller.read_serial_timeout() == 0
        assert torquill_sim.received() == bytes.fromhex("80 0f")

Options for ``Simulator`` come from the marker of the same name:

    @pytest.mark.torquill_sim(addresses=(128, 129), frozen=False)
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Iterator

import pytest

if TYPE_CHECKING:
    from .client import Simulator


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "torquill_sim(**options): Simulator options for the torquill_sim "
        "fixture (addresses, frozen, time_scale, gap, reply_timeout, baud, "
        "time_constant, gain, noise, seed)")


@pytest.fixture
def torquill_sim(request: pytest.FixtureRequest) -> Iterator[Simulator]:
    """A started simulator in model mode (address 128 unless the marker
    says otherwise), closed after the test."""
    # Imported here so that a suite that never asks for the fixture pays
    # nothing for the plugin beyond this module.
    from .client import Simulator

    marker = request.node.get_closest_marker("torquill_sim")
    options: Dict[str, Any] = dict(marker.kwargs) if marker is not None else {}
    with Simulator(**options) as sim:
        yield sim
