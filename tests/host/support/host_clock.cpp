// Host stand-ins of the clock services: the local CPU clock (log time
// stamps) and sleeping. Tests may freeze the clock to get fixed time stamps.
#include <ovrel/types.h>
#include <host/clock.h>
#include <atomic>
#include <chrono>
#include <thread>

static std::atomic<long long> frozen_ns{-1};

void host_clock_set(long long ns) { frozen_ns = ns; }

u64 local_clock(void)
{
    long long f = frozen_ns.load();
    if (f >= 0)
        return (u64)f;
    static const auto start = std::chrono::steady_clock::now();
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - start).count();
}

void msleep(unsigned int msecs) { std::this_thread::sleep_for(std::chrono::milliseconds(msecs)); }
