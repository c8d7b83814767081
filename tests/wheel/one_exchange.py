"""One exchange with the simulated controller through the installed module:
run with a venv's interpreter, from outside the source tree."""
import torquill_python
from torquill_python import Motor, Torquill
from torquill_sim.client import Simulator

assert "site-packages" in torquill_python.__file__, torquill_python.__file__
with Simulator() as sim:
    controller = Torquill(sim.port, 38400, 200, 3, 128)
    assert controller.set_speed(Motor.M1, 10) is True
    assert controller.read_encoder_speed(Motor.M1) == 1000
print("one exchange from the installed wheel: ok")
