"""A ROS 2 driver for a differential-drive base on torquill motor controllers."""
