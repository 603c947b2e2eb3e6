#pragma once
// declared ahead of its implementation
// CPU isolation: which CPUs do each kind of housekeeping work.
#include <ovrel/cpumask.h>

enum hk_type {
    HK_TYPE_TIMER,
    HK_TYPE_RCU,
    HK_TYPE_MISC,
    HK_TYPE_SCHED,
    HK_TYPE_TICK,
    HK_TYPE_DOMAIN,
    HK_TYPE_WQ,
    HK_TYPE_MANAGED_IRQ,
    HK_TYPE_KTHREAD,
};
// Every possible CPU when no isolation of that kind is configured.
const cpumask *housekeeping_cpumask(enum hk_type type);
