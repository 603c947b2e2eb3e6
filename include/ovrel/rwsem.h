#pragma once
// declared ahead of its implementation
// Reader-writer semaphores: many readers or one writer, sleeping while
// the other kind holds it.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct __capability("rw_semaphore") rw_semaphore {
    atomic_long_t count;
    atomic_long_t owner;
    spinlock wait_lock;
    list_head wait_list;
};
#define __RWSEM_INITIALIZER(name) { ATOMIC_INIT(0), ATOMIC_INIT(0), { { 0 } }, LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

void down_read(rw_semaphore *sem) __acquires_shared(sem) __no_thread_safety_analysis;
void up_read(rw_semaphore *sem) __releases_shared(sem) __no_thread_safety_analysis;
void down_write(rw_semaphore *sem) __acquires(sem) __no_thread_safety_analysis;
void up_write(rw_semaphore *sem) __releases(sem) __no_thread_safety_analysis;
