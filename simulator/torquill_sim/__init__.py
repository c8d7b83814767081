"""A simulated two-channel motor controller on a pseudo-terminal.

``Simulator`` (client) starts the simulator in a child process and steers it;
``torquill-sim`` (or ``python -m torquill_sim``) runs one standalone, and the
``torquill_sim`` pytest fixture gives each test its own.
"""

from .client import Exchange, Simulator, SimulatorError

__all__ = ["Exchange", "Simulator", "SimulatorError"]
