#pragma once
// Counting semaphores: a sleeping lock with a count (the console lock is one
// with a count of 1). down() may sleep; down_trylock() never does and answers
// 0 when it took the semaphore; up() may be called from any context.
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct semaphore {
    spinlock lock;
    unsigned int count;
    list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
    { {{0}}, (n), {&(name).wait_list, &(name).wait_list} }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
[[nodiscard]] int down_interruptible(struct semaphore *sem);
[[nodiscard]] int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
