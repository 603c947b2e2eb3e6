// What the pid allocator needs of tasks and privileges on the host: an
// initial task and a switchable capability answer.
#include <ovrel/sched.h>
#include "pid_fixture.h"

task_struct init_task;
bool pid_fixture_capable = true;

bool capable(int cap) { return pid_fixture_capable; }
int wake_up_process(task_struct *p) { return 1; }
