"""All sixteen methods against the simulated controller's model: the values
the host returns are the ones the controller holds."""
from torquill_python import Motor

M1, M2 = Motor.M1, Motor.M2
SPEED_STEP = 100  # the model's counts per second for each step of set_speed


def test_every_method_against_the_model(sim, controller):
    assert controller.set_speed(M1, 50) is True
    assert controller.set_speed(M2, -20) is True
    assert controller.read_encoder_speed(M1) == 50 * SPEED_STEP
    assert controller.read_encoder_speed(M2) == -20 * SPEED_STEP
    assert controller.read_raw_speed(M2) == -20 * SPEED_STEP
    assert controller.read_avg_speed(M1) == 50 * SPEED_STEP
    assert controller.read_avg_speed(M2) == -20 * SPEED_STEP

    sim.advance(2.0)
    assert controller.read_encoder(M1) == 2 * 50 * SPEED_STEP
    assert controller.read_encoder(M2) == -2 * 20 * SPEED_STEP

    assert controller.drive(10) is True and controller.turn(-3) is True
    assert controller.set_speed_duty(M1, -300) is True
    assert controller.read_encoder_speed(M1) == -300
    assert controller.drive_duty(1000) is True
    assert controller.read_avg_speed(M2) == 1000

    assert controller.set_encoder(M1, -5) is True
    assert controller.read_encoder(M1) == -5
    assert controller.reset_encoders() is True
    assert controller.read_encoder(M2) == 0

    assert controller.set_velocity_pid(M2, 44000, 1, 2, 3) is True
    assert sim.state()["m2"]["pid"] == {"qpps": 44000, "proportional": 1, "integral": 2, "derivative": 3}
    assert controller.set_serial_timeout(42) is True
    assert controller.read_serial_timeout() == 42

    sim.set_state(motor=1, speed_error=-7, position_error=123456)
    assert controller.read_speed_error(M1) == -7
    assert controller.read_position_error(M1) == 123456
    assert controller.read_speed_error(M2) == 0


def test_the_position_runs_on_past_the_32_bit_counter(sim, controller):
    sim.set_state(motor=1, count=2**31 - 1000, speed=1000)
    assert controller.read_encoder(M1) == 2**31 - 1000
    sim.advance(1.5)  # past the top: the count wraps, the position does not
    assert controller.read_encoder(M1) == 2**31 + 500
    assert controller.read_encoder(M1) == 2**31 + 500
    sim.advance(1.0)
    assert controller.read_encoder(M1) == 2**31 + 1500
