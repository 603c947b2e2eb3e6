#pragma once
// Per-CPU kernel threads that follow their CPU through hot-plug, and the
// idle tasks of the secondary CPUs (kernel/smpboot.cpp).
#include <ovrel/types.h>
#include <ovrel/list.h>

struct task_struct;

// A subsystem's description of its per-CPU thread, registered once.
struct smp_hotplug_thread {
    task_struct **store; // per-CPU slot receiving each CPU's task
    list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    bool selfparking; // parked and unparked by its owner
    const char *thread_comm;
};

[[nodiscard]] int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// The idle tasks.
task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
