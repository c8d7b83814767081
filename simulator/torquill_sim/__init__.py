"""A simulated two-channel motor controller on a pseudo-terminal.

``Simulator`` (client) starts the simulator in a child process and steers it;
``python -m torquill_sim`` runs one standalone for manual use.
"""

from .client import Simulator, SimulatorError

__all__ = ["Simulator", "SimulatorError"]
