#pragma once
// CPU enable methods: how each CPU is started, stopped and killed, as the
// firmware description names it ("enable-method" of a CPU node).
#include <ovrel/types.h>

struct cpu_operations {
    const char *name;
    int (*cpu_init)(unsigned int cpu);    // read the method's firmware data
    int (*cpu_prepare)(unsigned int cpu); // make the CPU ready to be started
    int (*cpu_boot)(unsigned int cpu);    // start it
    void (*cpu_postboot)(void);           // on the new CPU, once it is up
    bool (*cpu_can_disable)(unsigned int cpu);
    int (*cpu_disable)(unsigned int cpu); // may veto a hot-unplug
    void (*cpu_die)(unsigned int cpu);    // on the dying CPU; does not return
    int (*cpu_kill)(unsigned int cpu);    // on a survivor: 0 when the CPU is off
};

[[nodiscard]] int init_cpu_ops(int cpu);
const cpu_operations *get_cpu_ops(int cpu);
extern const cpu_operations cpu_psci_ops;
extern const cpu_operations smp_spin_table_ops;
// The device-tree node offset of a logical CPU in the boot tree, or negative.
int of_get_cpu_fdt_node(int cpu);
