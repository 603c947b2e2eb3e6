// What the pid allocator needs of tasks and privileges on the host: an
// initial task and a switchable capability answer.
#include <ovrel/sched.h>
#include <ovrel/pid.h>
#include <ovrel/pid_namespace.h>
#include <ovrel/proc_ns.h>
#include "pid_fixture.h"

task_struct init_task;
bool pid_fixture_capable = true;

bool capable(int cap) { return pid_fixture_capable; }
int wake_up_process(task_struct *p) { return 1; }

// The namespace code's share of the allocator: the fixture's namespaces
// are the test's own records, never freed.
void put_pid_ns(pid_namespace *ns)
{
    if (ns && ns != &init_pid_ns)
        (void)refcount_dec_and_test(&ns->ns_count);
}
const proc_ns_operations pidns_operations = {};
