# `make ros-test`: the ROS 2 driver (ros/torquill_ros) on real ROS 2
# middleware from PyPI (Kilted's rclpy, Fast DDS) against the simulator,
# and a colcon build of the package. Its own venv under $(BUILD)/ros (PyPI's
# ROS wheels are for CPython 3.11); DDS discovery stays on the loopback, in
# a domain of its own per run. Included from the top Makefile.

ROS_PYTHON ?= python3.11
ROS_VENV   := $(BUILD)/ros/venv
ROS_WHEEL  := $(BUILD)/ros/wheel

.PHONY: ros-test ros-venv

$(ROS_VENV)/.ready: tests/ros/requirements.txt
	rm -rf $(ROS_VENV)
	$(ROS_PYTHON) -m venv $(ROS_VENV)
	$(ROS_VENV)/bin/python -m pip install -q --upgrade pip
	$(ROS_VENV)/bin/python -m pip install -q -r tests/ros/requirements.txt
	touch $@

ros-venv: $(ROS_VENV)/.ready

# The module as a wheel (the build folder of `make module` makes it quick),
# and the package as `pip install ros/torquill_ros` installs it.
ros-test: module $(ROS_VENV)/.ready
	rm -rf $(ROS_WHEEL)
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w $(ROS_WHEEL) .
	$(ROS_VENV)/bin/python -m pip install -q --no-deps --force-reinstall $(ROS_WHEEL)/*.whl
	$(ROS_VENV)/bin/python -m pip install -q --no-deps --force-reinstall ./ros/torquill_ros
	cd tests/ros && ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST ROS_LOCALHOST_ONLY=1 \
	    $(abspath $(ROS_VENV))/bin/python -m pytest -q -s .
