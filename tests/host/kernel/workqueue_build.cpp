// The workqueue engine compiled into this program over the fake scheduler
// and fake kernel threads.
#include "../../../kernel/workqueue.cpp"
#include "../../../kernel/workqueue_worker.cpp"
#include "../../../kernel/workqueue_flush.cpp"
#include "../../../kernel/workqueue_attrs.cpp"
#include "../../../kernel/workqueue_sysfs.cpp"
#include "../../../kernel/kthread_worker.cpp"
