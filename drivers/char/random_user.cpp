// The generator for user space: getrandom, the devices "random" (waits for
// readiness) and "urandom" (never waits, warns when read too early), their
// ioctls, and the values of the "kernel/random" directory.
#define pr_fmt(fmt) "random: " fmt
#define MODULE_PARAM_PREFIX "random."
#include "random_internal.h"
#include <ovrel/capability.h>
#include <ovrel/crypto/blake2s.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/errno.h>
#include <ovrel/fasync.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/fileattr.h>
#include <ovrel/fs.h>
#include <ovrel/guard.h>
#include <ovrel/kernel.h>
#include <ovrel/moduleparam.h>
#include <ovrel/poll.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>
#include <ovrel/uuid.h>
#include <uapi/ovrel/random.h>

// Nonzero logs every early urandom read ("random.ratelimit_disable").
static int ratelimit_disable;
module_param(ratelimit_disable, int, 0644);

// Three warnings per second at most, ten in all; what the limiter refused is
// reported when the generator becomes ready (so it prints nothing itself).
rate_limit_state urandom_warning = RATELIMIT_STATE_INIT_FLAGS(urandom_warning, HZ, 3, RATELIMIT_MSG_ON_RELEASE);
int urandom_warning_budget = 10;

// Fills the iterator. The state's key words are overwritten with the first
// output at once, so a copy that sleeps forever keeps no key behind.
static ssize_t get_random_bytes_user(iov_iter *iter)
{
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 block[CHACHA_BLOCK_SIZE];
    size_t ret = 0, copied;

    if (unlikely(!iov_iter_count(iter)))
        return 0;

    crng_make_state(chacha_state, (u8 *)&chacha_state[4], CHACHA_KEY_SIZE);
    if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
        ret = copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
        goto out_zero_chacha;
    }

    for (;;) {
        crng_next_block(chacha_state, block);
        copied = copy_to_iter(block, sizeof(block), iter);
        ret += copied;
        if (!iov_iter_count(iter) || copied != sizeof(block))
            break;
        static_assert(PAGE_SIZE % CHACHA_BLOCK_SIZE == 0);
        if (ret % PAGE_SIZE == 0) {
            if (signal_pending(current))
                break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof(block));
out_zero_chacha:
    memzero_explicit(chacha_state, sizeof(chacha_state));
    return ret ? (ssize_t)ret : -EFAULT;
}

// Absorbs user data in blocks of 64 bytes; never credits.
static ssize_t write_pool_user(iov_iter *iter)
{
    u8 block[BLAKE2S_BLOCK_SIZE];
    size_t ret = 0, copied;

    if (unlikely(!iov_iter_count(iter)))
        return 0;
    for (;;) {
        copied = copy_from_iter(block, sizeof(block), iter);
        ret += copied;
        mix_pool_bytes(block, copied);
        if (!iov_iter_count(iter) || copied != sizeof(block))
            break;
        static_assert(PAGE_SIZE % sizeof(block) == 0);
        if (ret % PAGE_SIZE == 0) {
            if (signal_pending(current))
                break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof(block));
    return ret ? (ssize_t)ret : -EFAULT;
}

SYSCALL_DEFINE3(getrandom, char __user *, ubuf, size_t, len, unsigned int, flags)
{
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    // asking for the blocking pool and for insecure bytes at once makes no sense
    if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
        return -EINVAL;

    if (!crng_ready() && !(flags & GRND_INSECURE)) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        int ret = wait_for_random_bytes();
        if (unlikely(ret))
            return ret;
    }

    if (len > MAX_RW_COUNT)
        len = MAX_RW_COUNT;
    if (!access_ok(ubuf, len))
        return -EFAULT;
    iov_iter iter;
    iov_iter_ubuf(&iter, ITER_DEST, ubuf, len);
    return get_random_bytes_user(&iter);
}

static __poll_t random_poll(struct file *file, poll_table *wait)
{
    poll_wait(file, &crng_init_wait, wait);
    return crng_ready() ? EPOLLIN | EPOLLRDNORM : EPOLLOUT | EPOLLWRNORM;
}

static ssize_t random_write_iter(kiocb *kiocb, iov_iter *iter) { return write_pool_user(iter); }

static ssize_t urandom_read_iter(kiocb *kiocb, iov_iter *iter)
{
    // Opportunistically generate entropy: readers of urandom do not wait,
    // but the jitter costs them little and may make them ready.
    if (!crng_ready())
        try_to_generate_entropy();

    if (!crng_ready()) {
        if (!ratelimit_disable && urandom_warning_budget <= 0) {
            ++urandom_warning.missed;
        } else if (ratelimit_disable || __ratelimit(&urandom_warning)) {
            --urandom_warning_budget;
            pr_notice("%s: uninitialized urandom read (%zu bytes read)\n", current->comm,
                      iov_iter_count(iter));
        }
    }
    return get_random_bytes_user(iter);
}

static ssize_t random_read_iter(kiocb *kiocb, iov_iter *iter)
{
    if (!crng_ready() &&
        ((kiocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO)) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
        return -EAGAIN;
    int ret = wait_for_random_bytes();
    if (ret != 0)
        return ret;
    return get_random_bytes_user(iter);
}

static long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    int __user *p = (int __user *)arg;
    int ent_count;

    switch (cmd) {
    case RNDGETENTCNT:
        // the raw count of credited bits
        if (put_user((int)random_init_bits(), p))
            return -EFAULT;
        return 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        credit_init_bits((size_t)ent_count);
        return 0;
    case RNDADDENTROPY: {
        int len;
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p++))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (get_user(len, p++))
            return -EFAULT;
        if ((size_t)len > MAX_RW_COUNT || !access_ok(p, (size_t)len))
            return -EFAULT;
        iov_iter iter;
        iov_iter_ubuf(&iter, ITER_SOURCE, p, (size_t)len);
        ssize_t ret = write_pool_user(&iter);
        if (unlikely(ret < 0))
            return ret;
        // a short absorption credits nothing for data that never arrived
        if (unlikely(ret != len))
            return -EFAULT;
        credit_init_bits((size_t)ent_count);
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        // the count can no longer go down: both stay for callers' sake
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return 0;
    case RNDRESEEDCRNG:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (!crng_ready())
            return -ENODATA;
        crng_reseed();
        return 0;
    default:
        return -EINVAL;
    }
}

static int random_fasync(int fd, struct file *filp, int on)
{
    return fasync_helper(fd, filp, on, &random_fasync_list);
}

// FIXME: splice_read and splice_write over the iterators come with the
// splice engine
extern const file_operations random_fops;
const file_operations random_fops = {
    .llseek = noop_llseek,
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
    .poll = random_poll,
    .ioctl = random_ioctl,
    .compat_ioctl = compat_ptr_ioctl,
    .fasync = random_fasync,
};

extern const file_operations urandom_fops;
const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
    .ioctl = random_ioctl,
    .compat_ioctl = compat_ptr_ioctl,
    .fasync = random_fasync,
};
