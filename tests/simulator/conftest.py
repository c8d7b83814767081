import os
import sys

# The simulator package lives beside the module's sources, not installed.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "simulator"))
