// Host stand-in of the counting semaphore: waiters spin and yield (host
// threads stand in for CPUs; nothing here needs a real sleep queue).
#include <ovrel/semaphore.h>
#include <thread>

void sema_init(struct semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}

int down_trylock(struct semaphore *sem)
{
    spin_lock(&sem->lock);
    int busy = sem->count == 0;
    if (!busy)
        sem->count--;
    spin_unlock(&sem->lock);
    return busy;
}

void down(struct semaphore *sem)
{
    while (down_trylock(sem))
        std::this_thread::yield();
}

int down_interruptible(struct semaphore *sem)
{
    down(sem);
    return 0;
}

void up(struct semaphore *sem)
{
    spin_lock(&sem->lock);
    sem->count++;
    spin_unlock(&sem->lock);
}
