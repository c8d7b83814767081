"""`torquill monitor` reads both channels and changes nothing."""

from torquill_cli.__main__ import main


def test_plain_lines_show_both_channels(torquill_sim, capsys):
    torquill_sim.set_state(motor=1, count=1234, speed=500, speed_error=7, position_error=-9)
    torquill_sim.set_state(motor=2, count=-5, speed=-300)
    assert main(["monitor", torquill_sim.port, "--count", "2", "--interval", "0.01",
                 "--timeout", "1000"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split()[:4] == ["time_s", "M1_position", "M1_speed", "M1_raw_speed"]
    assert len(lines) == 3
    for line in lines[1:]:
        assert line.split()[1:] == ["1234", "500", "500", "500", "7", "-9",
                                    "-5", "-300", "-300", "-300", "0", "0"]
    assert {e["kind"] for e in torquill_sim.exchanges()} == {"read"}
