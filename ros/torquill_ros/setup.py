"""The torquill_ros package: an ament_python package that colcon builds and pip installs."""

from glob import glob

from setuptools import setup

PACKAGE = "torquill_ros"

setup(
    name=PACKAGE,
    version="0.1.0",
    packages=[PACKAGE],
    data_files=[
        ("share/ament_index/resource_index/packages", ["resource/" + PACKAGE]),
        ("share/" + PACKAGE, ["package.xml"]),
        ("share/" + PACKAGE + "/config", glob("config/*.yaml")),
        ("share/" + PACKAGE + "/launch", glob("launch/*.launch.py")),
    ],
    # rclpy and the message packages come from the ROS installation (or
    # PyPI's ros-* wheels), torquill_python from this repository's
    # `pip install .`: neither is a dependency pip could fetch by name.
    install_requires=["setuptools"],
    zip_safe=True,
    maintainer="torquill maintainers",
    maintainer_email="maintainers@torquill.invalid",
    description="A differential-drive base on torquill motor controllers",
    license="MIT",
    entry_points={
        "console_scripts": [
            "torquill_driver = torquill_ros.driver:main",
            "torquill_lifecycle_driver = torquill_ros.lifecycle_driver:main",
        ],
    },
)
