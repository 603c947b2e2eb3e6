// Arming and cancelling rates of hrtimers and timer-wheel timers on 10^4
// timers with random expiries, beside std::multimap doing the same work.
#include <benchmark/benchmark.h>
#include <ovrel/clocksource.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/jiffies.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>
#include <map>
#include <random>
#include <vector>

// The tick layer and the services timekeeping calls, as a host stands them.
int tick_oneshot_mode_active(void) { return 0; }
void tick_clock_notify(void) {}
int tick_program_event(s64, int) { return 0; }
int tick_check_oneshot_change(int) { return 0; }
int tick_init_highres(void) { return -1; }
void tick_setup_sched_timer(void) {}
void add_device_randomness(const void *, size_t) {}
// The real, boot and TAI clocks all read the same as ktime_get, so there is no offset between
// clock bases.
ktime_t ktime_get_real(void) { return ktime_get(); }
ktime_t ktime_get_boottime(void) { return ktime_get(); }
ktime_t ktime_get_clocktai(void) { return ktime_get(); }
// Runs fn directly on the calling thread and passes on its result. Nothing is stopped, so this
// holds only while no other thread touches the same data.
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const cpumask *) { return fn(data); }
bool capable(int) { return true; }

namespace {

constexpr size_t N = 10000;

// The library may enter a benchmark function several times while it settles on an iteration count,
// and two benchmarks call this, so the flag keeps the timer state from being initialised again.
void boot()
{
    static bool done;
    if (done)
        return;
    done = true;
    timekeeping_init();
    init_timers();
    hrtimers_init();
}

std::vector<u64> make_delays(u64 range)
{
    std::vector<u64> d(N);
    std::mt19937_64 rng(1);
    for (auto &x : d)
        x = rng() % range + 1;
    return d;
}

// Gives the timers a valid callback; HRTIMER_NORESTART means that one which did fire would not be
// queued again.
enum hrtimer_restart noop_hr(hrtimer *) { return HRTIMER_NORESTART; }
void noop_wheel(timer_list *) {}

void BM_hrtimer_start_cancel(benchmark::State &state)
{
    boot();
    std::vector<hrtimer> timers(N);
    for (auto &t : timers) {
        hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        t.function = noop_hr;
    }
    auto delays = make_delays(1000000000ULL);
    for (auto _ : state) {
        // In absolute mode the delay is itself the expiry time in nanoseconds. All timers are
        // queued before the first is cancelled, so the queue grows to 10000 entries. The cancel
        // loop must cover each one, because the queue links into the vector's elements.
        for (size_t i = 0; i < N; i++)
            hrtimer_start(&timers[i], (ktime_t)delays[i], HRTIMER_MODE_ABS);
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(hrtimer_try_to_cancel(&timers[i]));
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * N));
}
BENCHMARK(BM_hrtimer_start_cancel);

void BM_timer_wheel_add_delete(benchmark::State &state)
{
    boot();
    std::vector<timer_list> timers(N);
    for (auto &t : timers)
        timer_setup(&t, noop_wheel, 0);
    auto delays = make_delays(100000);
    for (auto _ : state) {
        // Read once per pass so that all expiries share one base. Delays of up to 100000 jiffies
        // spread the timers over several levels of the wheel.
        unsigned long now = jiffies;
        for (size_t i = 0; i < N; i++)
            mod_timer(&timers[i], now + delays[i]);
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(timer_delete(&timers[i]));
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * N));
}
BENCHMARK(BM_timer_wheel_add_delete);

// The same work on an ordered multimap: insert keeps the handle, erase by it.
void BM_multimap_insert_erase(benchmark::State &state)
{
    auto delays = make_delays(1000000000ULL);
    std::vector<void *> owners(N);
    // Multimap iterators stay valid until their own element is erased, so the handles work in
    // whatever order the erases come. A plain map would refuse a second timer with an equal
    // expiry.
    std::vector<std::multimap<u64, void *>::iterator> handles(N);
    for (auto _ : state) {
        std::multimap<u64, void *> m;
        for (size_t i = 0; i < N; i++)
            handles[i] = m.emplace(delays[i], &owners[i]);
        for (size_t i = 0; i < N; i++)
            m.erase(handles[i]);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * N));
}
BENCHMARK(BM_multimap_insert_erase);

} // namespace
BENCHMARK_MAIN();
