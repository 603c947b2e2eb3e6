// The sleeping primitives compiled into this program over the fake scheduler.
#include "../../../../kernel/sched/wait.cpp"
#include "../../../../kernel/sched/swait.cpp"
#include "../../../../kernel/sched/completion.cpp"
#include "../../../../kernel/sched/wait_bit.cpp"
