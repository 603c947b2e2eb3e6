#pragma once
// Cross-CPU function calls: a call record is pushed on the target CPU's
// lock-free queue and an IPI is sent when the queue was empty; the target
// runs the function in interrupt context (kernel/smp.cpp).
#include <ovrel/types.h>
#include <ovrel/llist.h>
#include <ovrel/cpumask.h>
#include <ovrel/irq_work.h>

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

enum {
    CSD_FLAG_LOCK = 0x01, // the record is in flight
    CSD_TYPE_ASYNC = 0x00,
    CSD_TYPE_SYNC = 0x10,
    // CSD_TYPE_IRQ_WORK (0x20) comes with ovrel/irq_work.h
    CSD_TYPE_TTWU = 0x30,
    CSD_FLAG_TYPE_MASK = 0xF0,
};

// A call record. The first two words have the layout of an irq_work and of
// the scheduler's remote wake-up node, which share the queue.
struct __call_single_data {
    llist_node llist;
    unsigned int u_flags;
    smp_call_func_t func;
    void *info;
};
static_assert(__builtin_offsetof(__call_single_data, u_flags) == __builtin_offsetof(irq_work, flags));
typedef __call_single_data call_single_data_t __attribute__((aligned(32)));
static_assert(sizeof(__call_single_data) == 32);

#define CSD_INIT(_func, _info) {.llist = {nullptr}, .u_flags = 0, .func = (_func), .info = (_info)}
static inline void INIT_CSD(call_single_data_t *csd, smp_call_func_t func, void *info)
{
    *csd = (call_single_data_t)CSD_INIT(func, info);
}

// Flags of the multi-CPU call.
#define SCF_WAIT (1U << 0)
#define SCF_RUN_LOCAL (1U << 1)

[[nodiscard]] int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
[[nodiscard]] int smp_call_function_single_async(int cpu, call_single_data_t *csd);
[[nodiscard]] int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const cpumask *mask);
static inline void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}
static inline void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
// Runs func(par) on `cpu` in process context (a work item bound to it).
[[nodiscard]] int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);

// The IPI handler and the idle loop drain the queue.
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
// Pushes a node (call record, irq_work or wake-up) on cpu's queue.
void __smp_call_single_queue(int cpu, llist_node *node);

// Hot-plug callbacks of the call queues.
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

// Boot: CPU counts and the secondary CPUs.
extern unsigned int setup_max_cpus;
void call_function_init(void);
void setup_nr_cpu_ids(void);
void smp_init(void);
void arch_disable_smp_support(void);
// A CPU-count option value: a number and nothing else (-EINVAL otherwise).
[[nodiscard]] int smp_parse_cpu_count(const char *str, unsigned int *count);
