#pragma once
// Controls of the host services behind the containers, for host tests only.

// Waits until every work item queued so far has run.
void host_flush_workqueue();
// Takes a CPU offline / online again, running the registered hotplug
// teardown / startup callbacks.
void host_cpu_down(unsigned int cpu);
void host_cpu_up(unsigned int cpu);
