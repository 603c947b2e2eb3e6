#pragma once
// CPU power-management notifications: callbacks that run on the CPU
// concerned, with interrupts off, around its power-down states.
struct notifier_block;

enum cpu_pm_event {
    CPU_PM_ENTER = 0,
    CPU_PM_ENTER_FAILED = 1,
    CPU_PM_EXIT = 2,
    CPU_CLUSTER_PM_ENTER = 3,
    CPU_CLUSTER_PM_ENTER_FAILED = 4,
    CPU_CLUSTER_PM_EXIT = 5,
};

int cpu_pm_register_notifier(struct notifier_block *nb);
int cpu_pm_unregister_notifier(struct notifier_block *nb);
// Entry calls may be vetoed: the answer is then a negative error and the
// notifiers that had accepted were told of the failure.
int cpu_pm_enter(void);
int cpu_pm_exit(void);
int cpu_cluster_pm_enter(void);
int cpu_cluster_pm_exit(void);
