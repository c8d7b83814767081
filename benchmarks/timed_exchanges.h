// The measuring half that floor_client and reference_client share: for each
// line "set_speed N" or "read_encoder N" on standard input, N exchanges, then
// "MEDIAN_WALL_NS CPU_NS USER_NS SYS_NS VOLUNTARY INVOLUNTARY" (CPU time and
// context switches per exchange, the last two in thousandths), or "failed"
// if any exchange failed or an encoder read other than 100. CPU comes from
// the process clock, which is exact; the user/system split from getrusage,
// which the kernel apportions by sampling.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

inline std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
inline std::int64_t nanoseconds(const struct timeval& t) {
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_usec * 1000;
}

inline std::int64_t clock_ns(clockid_t clock) {
    struct timespec t {};
    clock_gettime(clock, &t);
    return nanoseconds(t);
}

// `set_speed()` and `read_encoder(std::uint32_t&)` each make one exchange
// and say whether it succeeded.
template <class SetSpeed, class ReadEncoder>
int serve_timed_exchanges(SetSpeed&& set_speed, ReadEncoder&& read_encoder) {
    char line[64];
    char operation[32];
    long count = 0;
    std::vector<std::int64_t> walls;
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::sscanf(line, "%31s %ld", operation, &count) != 2 || count <= 0) continue;
        const bool reads = std::strcmp(operation, "read_encoder") == 0;
        walls.assign(static_cast<std::size_t>(count), 0);
        bool ok = true;
        struct rusage before {};
        struct rusage after {};
        getrusage(RUSAGE_SELF, &before);
        const std::int64_t cpu_before = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        for (auto& wall : walls) {
            const std::int64_t start = clock_ns(CLOCK_MONOTONIC);
            std::uint32_t value = 0;
            ok &= reads ? read_encoder(value) && value == 100 : set_speed();
            wall = clock_ns(CLOCK_MONOTONIC) - start;
        }
        const std::int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
        getrusage(RUSAGE_SELF, &after);
        if (!ok) {
            std::printf("failed\n");
        } else {
            std::nth_element(walls.begin(), walls.begin() + count / 2, walls.end());
            std::printf("%lld %lld %lld %lld %ld %ld\n",
                        static_cast<long long>(walls[static_cast<std::size_t>(count / 2)]),
                        static_cast<long long>(cpu / count),
                        static_cast<long long>((nanoseconds(after.ru_utime) - nanoseconds(before.ru_utime)) / count),
                        static_cast<long long>((nanoseconds(after.ru_stime) - nanoseconds(before.ru_stime)) / count),
                        (after.ru_nvcsw - before.ru_nvcsw) * 1000 / count,
                        (after.ru_nivcsw - before.ru_nivcsw) * 1000 / count);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace bench
