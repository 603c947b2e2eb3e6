#pragma once
// The CPU-hotplug state machine's records, shared by the table walker
// (cpuhp_table.cpp, also built for the host), the operations (cpu.cpp)
// and their tests.
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <ovrel/mutex.h>
#include <ovrel/list.h>

struct task_struct;

// One entry of the state table; an entry without name is free.
struct cpuhp_step {
    const char *name;
    union {
        int (*single)(unsigned int cpu);
        int (*multi)(unsigned int cpu, hlist_node *node);
    } startup, teardown;
    hlist_head list; // instances of a multi-instance state
    bool cant_stop;  // not a valid sysfs target
    bool multi_instance;
};

// Where each CPU stands. `fail` is -1 unless a state is to fail once.
struct cpuhp_cpu_state {
    int state;
    int target;
    int fail;
    task_struct *thread;
    bool should_run;
    bool rollback;
    bool single;
    bool bringup;
    hlist_node *node;
    hlist_node *last;
    int cb_state;
    int result;
    // Counts of finished upward and downward steps of the hot-plug thread
    // (the kernel also signals its completions through cpuhp_step_done).
    int done_up;
    int done_down;
};

// The table: static entries (cpu.cpp; a test fixture on the host) and
// the registrations of the subsystems.
extern cpuhp_step cpuhp_hp_states[CPUHP_ONLINE + 1];
extern mutex cpuhp_state_mutex;
extern cpuhp_cpu_state cpuhp_state[NR_CPUS];

static inline cpuhp_step *cpuhp_get_step(int state) { return &cpuhp_hp_states[state]; }
// A state run by the CPU's own hot-plug thread.
static inline bool cpuhp_is_ap_state(int state)
{
    return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}
// A state run with interrupts masked on the CPU itself; it must not fail.
static inline bool cpuhp_is_atomic_state(int state)
{
    return state >= CPUHP_AP_IDLE_DEAD && state < CPUHP_AP_ONLINE;
}

[[nodiscard]] int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, hlist_node *node,
                                        hlist_node **lastp);
// Sets the direction of a movement to `target`; answers the state it starts from.
int cpuhp_set_state(unsigned int cpu, cpuhp_cpu_state *st, int target);
// Turns the movement round after a failure, back to prev_state.
void cpuhp_reset_state(unsigned int cpu, cpuhp_cpu_state *st, int prev_state);
// One step towards target: the state to run next (false: none left).
bool cpuhp_next_state(bool bringup, int *state_to_run, cpuhp_cpu_state *st, int target);
[[nodiscard]] int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, cpuhp_cpu_state *st, int target);
void cpuhp_invoke_callback_range_nofail(bool bringup, unsigned int cpu, cpuhp_cpu_state *st, int target);
// The whole range on the calling CPU, rolling back on a failure.
[[nodiscard]] int cpuhp_up_callbacks(unsigned int cpu, cpuhp_cpu_state *st, int target);
// The hot-plug thread's function: one state per call while should_run holds.
void cpuhp_thread_fun(unsigned int cpu);

// Hands a single call of a thread state to the CPU's hot-plug thread and
// waits; null (or a CPU without thread) runs the call directly.
extern int (*cpuhp_ap_call)(unsigned int cpu, int state, bool bringup, hlist_node *node);

// Called when the thread (or the dying or starting CPU) ends a step.
extern void (*cpuhp_step_done)(unsigned int cpu, bool bringup);

// Whether `target` may be written to a CPU's "target" file (0 or -EINVAL).
[[nodiscard]] int cpuhp_target_check(int target);
