"""The ``torquill`` command: bring-up and tuning tools for controllers on a
serial line (ports, scan, monitor, step), built on torquill_python."""
