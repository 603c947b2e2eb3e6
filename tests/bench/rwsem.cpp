// Reader-writer semaphore throughput with 1, 2, 4 and 8 host threads as
// tasks (one write in ten operations), beside std::shared_mutex doing the
// same. The sleeping primitives run over the host tests' fake scheduler.
#include <benchmark/benchmark.h>
#include <host/support.h>
#include <shared_mutex>
#include "../host/kernel/sched/fake_sched.cpp"
#include "../../kernel/sched/wait.cpp"
#include "../../kernel/locking/osq_lock.cpp"
#include "../../kernel/locking/rwsem.cpp"

namespace {

DECLARE_RWSEM(bench_sem);
std::shared_mutex bench_shared;
long bench_value;

// Each benchmark thread is a task running on a CPU of its own.
void enter_task(benchmark::State &state)
{
    host_set_cpu(1 + state.thread_index());
    current->on_cpu = 1;
    refcount_set(&current->usage, 1);
}

void BM_rwsem(benchmark::State &state)
{
    enter_task(state);
    long i = 0, sink = 0;
    for (auto _ : state) {
        if (++i % 10 == 0) {
            down_write(&bench_sem);
            bench_value++;
            up_write(&bench_sem);
        } else {
            down_read(&bench_sem);
            sink += bench_value;
            up_read(&bench_sem);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

void BM_std_shared_mutex(benchmark::State &state)
{
    long i = 0, sink = 0;
    for (auto _ : state) {
        if (++i % 10 == 0) {
            std::unique_lock<std::shared_mutex> l(bench_shared);
            bench_value++;
        } else {
            std::shared_lock<std::shared_mutex> l(bench_shared);
            sink += bench_value;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_rwsem)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_std_shared_mutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
