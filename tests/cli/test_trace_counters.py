"""The link counters every command that talks to a controller ends with,
read as the run goes from a pipe the module writes to: for any port name,
where no temporary directory can be written, and never a stranger's text
emitted raw on a terminal."""

import io
import os
import subprocess
import sys

import pytest

from cli_processes import torquill
from torquill_cli import follow

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX ports, links and pipes")


def summary(stderr):
    return [line for line in stderr.splitlines() if ": link to address " in line]


@pytest.mark.parametrize("traced", [False, True])
def test_a_port_name_with_quotes_and_backslashes_keeps_its_counters_and_its_trace(torquill_sim, tmp_path, traced):
    port = tmp_path / "o'clock \\ \"adapter\""
    os.symlink(torquill_sim.port, port)
    trace = tmp_path / "q.trace"
    result = torquill("monitor", port, "--count", 2, "--interval", 0.01, "-v",
                      *(["--trace", trace] if traced else []))
    assert result.returncode == 0, result.stderr
    assert summary(result.stderr) == ["torquill monitor: link to address 128 on %s: 24 attempts, 0 retries, "
                                      "0 time-outs, 0 CRC mismatches, 0 cut short, 0 wrong acknowledgements, "
                                      "0 port errors" % port]
    if traced:
        shown = torquill("follow", trace, "--count", 1)
        assert shown.returncode == 0 and len(shown.stdout.splitlines()) == 2, shown


def test_a_command_runs_and_counts_where_no_temporary_directory_can_be_written(torquill_sim, tmp_path):
    # Python's tempfile would fall back to /tmp or the working directory: it
    # is told there is only the missing one, as on a read-only system.
    program = ("import sys, tempfile; tempfile.tempdir = %r\n"
               "from torquill_cli.__main__ import main; sys.exit(main())" % str(tmp_path / "missing"))
    result = subprocess.run([sys.executable, "-c", program, "monitor", torquill_sim.port, "--count", "1", "-v"],
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, TMPDIR=str(tmp_path / "missing")))
    assert result.returncode == 0, result.stderr
    assert len(summary(result.stderr)) == 1 and " 12 attempts, " in result.stderr
    assert list(tmp_path.iterdir()) == []


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_follow_shows_a_hostile_port_name_escaped_never_as_terminal_controls(tmp_path, monkeypatch):
    trace = tmp_path / "sent.trace"
    port = "%1B]0;PWNED%07%1B[2J%1B[31m%9B"
    trace.write_text("# trace version=2 port=%s opened=2026-01-01T00:00:00Z pid=1\n"
                     "0.000000 port=%s address=128 command=0 exchange=write attempt=1 outcome=ack "
                     "sent=800028E1D4 received=FF\n" % (port, port))
    width = len(str(trace)) + 120  # the title holds the file's name, as long as pytest makes it
    monkeypatch.setattr("shutil.get_terminal_size", lambda fallback=None: os.terminal_size((width, 40)))
    out = Terminal()
    args = follow.run.__globals__["argparse"].Namespace(file=str(trace), address=None, interval=0.01, count=1)
    assert follow.run(args, out) == 0
    shown = out.getvalue()
    assert "\\x1b]0;PWNED\\x07\\x1b[2J\\x1b[31m\\x9b" in shown
    assert "\x07" not in shown and "\x1b]" not in shown and "\x9b" not in shown and "\x1b[31m" not in shown


def test_an_error_text_with_terminal_controls_is_shown_escaped(torquill_sim, tmp_path):
    port = tmp_path / "\x1b]0;PWNED\x07"
    result = torquill("monitor", port, "--count", 1)
    assert result.returncode == 1
    assert "\x1b" not in result.stderr and "\x07" not in result.stderr
    assert "\\x1b]0;PWNED\\x07" in result.stderr


def test_with_standard_error_closed_the_counters_stay_out_of_the_output(torquill_sim):
    result = torquill("monitor", torquill_sim.port, "--count", 2, "--interval", 0.01,
                      preexec_fn=lambda: os.close(2))
    assert result.returncode == 0
    assert len(result.stdout.splitlines()) == 3 and "link to" not in result.stdout
