// The sleeping primitives compiled into this program over the fake scheduler.
#include "../../../../kernel/sched/wait.cpp"
#include "../../../../kernel/sched/swait.cpp"
#include "../../../../kernel/sched/completion.cpp"
#include "../../../../kernel/sched/wait_bit.cpp"
#include "../../../../kernel/locking/osq_lock.cpp"
#include "../../../../kernel/locking/mutex.cpp"
#include "../../../../kernel/locking/semaphore.cpp"
#include "../../../../kernel/locking/rwsem.cpp"
