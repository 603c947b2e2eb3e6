// Host services for the library algorithms: static keys, module
// references, the monotonic clock, softirqs, interrupt affinity notifiers
// and a settable CPU topology.
#include <ovrel/interrupt.h>
#include <ovrel/jump_label.h>
#include <ovrel/ktime.h>
#include <ovrel/module.h>
#include <ovrel/topology.h>
#include <host/libalgo.h>

// The count is set, not incremented, so one disable undoes any number of enables.
void static_key_enable(static_key *key) { atomic_set(&key->enabled, 1); }
void static_key_disable(static_key *key) { atomic_set(&key->enabled, 0); }

// Built-in code only: there are no modules to pin.
bool try_module_get(struct module *mod) { return true; }
void __module_get(struct module *mod) {}
void module_put(struct module *mod) {}

static std::mutex host_request_lock;
static std::vector<std::string> host_requests;
// No module is ever loaded: the formatted name is recorded for the test to inspect and the caller
// gets an error. The name has to fit in buf along with its terminator.
int __request_module(bool wait, const char *fmt, ...)
{
    char buf[128];
    va_list a;
    va_start(a, fmt);
    host_vsnprintf(buf, sizeof(buf), fmt, a);
    va_end(a);
    std::lock_guard<std::mutex> g(host_request_lock);
    host_requests.push_back(buf);
    return -2;
}
std::vector<std::string> host_module_requests_take()
{
    std::lock_guard<std::mutex> g(host_request_lock);
    // The exchange empties the log, so the next call returns only requests made after this one.
    return std::exchange(host_requests, {});
}

ktime_t host_ktime_now;
// The atomic load lets other threads read the clock while a test moves it.
ktime_t ktime_get(void) { return __atomic_load_n(&host_ktime_now, __ATOMIC_RELAXED); }

// Softirqs: handlers run only when a test calls host_run_softirq.
static void (*host_softirq_vec[NR_SOFTIRQS])(struct softirq_action *);
// Pending bits belong to the thread that raised them, while the handler table is shared. A softirq
// raised on one thread is not seen as pending on another.
static thread_local unsigned long host_softirq_pending_mask;
void open_softirq(int nr, void (*action)(struct softirq_action *)) { host_softirq_vec[nr] = action; }
void raise_softirq_irqoff(unsigned int nr) { host_softirq_pending_mask |= 1UL << nr; }
void raise_softirq(unsigned int nr) { raise_softirq_irqoff(nr); }
bool host_softirq_pending(unsigned int nr) { return host_softirq_pending_mask & (1UL << nr); }
void host_run_softirq(unsigned int nr)
{
    // The bit is cleared before the handler runs, so a handler that raises its own softirq again
    // leaves it pending. The handler is called whether or not the bit was set.
    host_softirq_pending_mask &= ~(1UL << nr);
    struct softirq_action a = { host_softirq_vec[nr] };
    if (a.action)
        a.action(&a);
}

// Affinity notifiers, one per interrupt number.
static std::map<unsigned int, irq_affinity_notify *> host_notifiers;
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify)
{
    if (irq >= 1000)
        return -22; // no such interrupt
    // The lookup adds a null entry for an interrupt that had no notifier; the branches below
    // either fill it or erase it.
    irq_affinity_notify *old = host_notifiers[irq];
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        host_notifiers[irq] = notify;
    } else {
        host_notifiers.erase(irq);
    }
    // The registry owns one reference to the notifier it holds. It is dropped only after the map
    // has stopped pointing at old, so a release callback finds it already unregistered.
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}
void host_irq_set_affinity(unsigned int irq, const cpumask *mask)
{
    auto it = host_notifiers.find(irq);
    if (it != host_notifiers.end())
        it->second->notify(it->second, mask);
}

// Topology: by default every CPU is its own core, package and node 0.
nodemask_t node_possible_map = { 1 };
int nr_node_ids = 1;
static int host_cpu_node[NR_CPUS];
static cpumask host_node_mask[MAX_NUMNODES], host_sibling_mask[NR_CPUS], host_core_mask[NR_CPUS];

// Rebuilds every table from scratch, so nothing of an earlier topology remains. With 2 threads per
// core, 2 cores per package and 8 CPUs, CPU 5 is in core 2 with sibling CPU 4, and in package 1
// with CPUs 4 to 7. Both counts must be at least 1 because they are divisors.
void host_set_topology(int threads_per_core, int cores_per_package, const std::vector<int> &node_of_cpu)
{
    for (auto &m : host_node_mask)
        cpumask_clear(&m);
    node_possible_map.bits = 0;
    nr_node_ids = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        // CPUs past the end of the list fall back to node 0, so an empty list puts them all there.
        int node = cpu < node_of_cpu.size() ? node_of_cpu[cpu] : 0;
        // CPUs that do not exist stay on node 0.
        if (cpu >= nr_cpu_ids)
            node = 0;
        host_cpu_node[cpu] = node;
        if (cpu < nr_cpu_ids) {
            cpumask_set_cpu(cpu, &host_node_mask[node]);
            node_possible_map.bits |= 1ULL << node;
            // This is the highest node number plus one, not a count: CPUs on nodes 0 and 2 give 3,
            // with bits 0 and 2 set in node_possible_map.
            nr_node_ids = std::max(nr_node_ids, node + 1);
        }
        cpumask_clear(&host_sibling_mask[cpu]);
        cpumask_clear(&host_core_mask[cpu]);
        unsigned int core = cpu / threads_per_core, pkg = cpu / (threads_per_core * cores_per_package);
        for (unsigned int o = 0; o < nr_cpu_ids; o++) {
            if (o / threads_per_core == core)
                cpumask_set_cpu(o, &host_sibling_mask[cpu]);
            if (o / (threads_per_core * cores_per_package) == pkg)
                cpumask_set_cpu(o, &host_core_mask[cpu]);
        }
    }
}

__attribute__((constructor(102))) static void host_topology_init() { host_set_topology(1, 1, {}); }

int cpu_to_node(int cpu) { return host_cpu_node[cpu]; }
// The mask getters return pointers into the static tables, so a pointer kept across
// host_set_topology() sees the new contents.
const cpumask *cpumask_of_node(int node) { return &host_node_mask[node]; }
const cpumask *topology_sibling_cpumask(unsigned int cpu) { return &host_sibling_mask[cpu]; }
const cpumask *topology_core_cpumask(unsigned int cpu) { return &host_core_mask[cpu]; }
