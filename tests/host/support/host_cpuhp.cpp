// Host CPU hotplug registry: startup callbacks run at registration for every
// online CPU when asked; tests run teardown callbacks with host_cpu_down.
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <host/containers.h>
#include <mutex>
#include <vector>

namespace {
struct hp_state {
    int (*startup)(unsigned int);
    int (*teardown)(unsigned int);
};
std::mutex hp_lock;
std::vector<hp_state> hp_states;
int next_dyn = CPUHP_AP_ONLINE_DYN;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
                        int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
                        bool multi_instance)
{
    {
        std::lock_guard<std::mutex> g(hp_lock);
        hp_states.push_back({startup, teardown});
    }
    if (invoke && startup) {
        unsigned int cpu;
        for_each_online_cpu(cpu) startup(cpu);
    }
    return state == CPUHP_AP_ONLINE_DYN ? next_dyn++ : 0;
}

// Runs the startup (or teardown) callback of every state for cpu, from a
// copy taken under the lock, so that the callbacks run without it.
static void run_states(unsigned int cpu, int (*hp_state::*callback)(unsigned int))
{
    std::vector<hp_state> states;
    {
        std::lock_guard<std::mutex> g(hp_lock);
        states = hp_states;
    }
    for (auto &s : states)
        if (s.*callback)
            (s.*callback)(cpu);
}

void host_cpu_down(unsigned int cpu)
{
    set_cpu_online(cpu, false);
    run_states(cpu, &hp_state::teardown);
}

void host_cpu_up(unsigned int cpu)
{
    set_cpu_online(cpu, true);
    run_states(cpu, &hp_state::startup);
}

void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
