import os
import sys

# The simulator package lives beside the module's sources, not installed.
SOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "simulator"))
sys.path.insert(0, SOURCES)

# The installed pytest plugin imports the installed copy of the package before
# this file runs; forget that copy so these tests exercise the sources.
for _name in [n for n in sys.modules if n.split(".")[0] == "torquill_sim"]:
    if not (getattr(sys.modules[_name], "__file__", None) or "").startswith(SOURCES + os.sep):
        del sys.modules[_name]
