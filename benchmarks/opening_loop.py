"""Opens and drops a Torquill on PORT COUNT times; prints the median and the
spread of one open-and-close in microseconds as JSON. Run by
adapter_benchmarks.py, under the emulated UART or not.

    python benchmarks/opening_loop.py PORT COUNT
"""

import json
import statistics
import sys
import time

from torquill_python import Torquill


def main():
    port, count = sys.argv[1], int(sys.argv[2])
    clock = time.perf_counter_ns
    for _ in range(20):  # warm-up
        Torquill(port, 38400, 20, 3, 128)
    times = []
    for _ in range(count):
        start = clock()
        Torquill(port, 38400, 20, 3, 128)  # dropped at once: the port closes
        times.append(clock() - start)
    times.sort()
    print(json.dumps({"median_us": statistics.median(times) / 1000, "p10_us": times[len(times) // 10] / 1000,
                      "p90_us": times[len(times) * 9 // 10] / 1000, "count": count}))


if __name__ == "__main__":
    main()
