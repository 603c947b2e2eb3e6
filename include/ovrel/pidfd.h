#pragma once
// pidfd descriptors: files that name a pid record, not a task.
#include <ovrel/types.h>

struct pid;
struct file;
struct task_struct;

// Reserves a descriptor and makes the "[pidfd]" file for `pid` without
// installing it; the caller installs the file or releases both.
[[nodiscard]] int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
[[nodiscard]] int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
[[nodiscard]] int pidfd_create(struct pid *pid, unsigned int flags);
// The pid of a pidfd file, or ERR_PTR(-EBADF) for another file.
struct pid *pidfd_pid(const struct file *file);
// The counted pid / process of descriptor fd and the file's flags.
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
// Wakes the pollers of the process's pidfds (its thread group has ended).
void do_notify_pidfd(struct task_struct *task);
