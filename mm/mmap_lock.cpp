// Event routines of the mmap-lock wrappers (include/ovrel/mmap_lock.h): each
// formats one "mmap_lock" event with the address space's memory-cgroup path.
#include <ovrel/mmap_lock.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

atomic_t mmap_lock_trace_enabled = ATOMIC_INIT(0);

// Called by the trace-event core when one of the three events is enabled or
// disabled.
int trace_mmap_lock_reg(void)
{
    atomic_inc(&mmap_lock_trace_enabled);
    return 0;
}
void trace_mmap_lock_unreg(void) { atomic_dec(&mmap_lock_trace_enabled); }

#define MEMCG_PATH_BUF_SIZE 256

// The memory-cgroup path of mm, or the empty string.
static void get_mm_memcg_path(mm_struct *mm, char *buf, size_t buflen)
{
    buf[0] = '\0';
    if (atomic_read(&mmap_lock_trace_enabled) == 0)
        return;
    // FIXME: memory cgroups do not exist yet; every address space reports
    // the empty path until they do.
    (void)mm;
    (void)buflen;
}

static const char *tf(bool v) { return v ? "true" : "false"; }

// FIXME: the trace-event core does not exist yet: the formatted record is
// built and dropped; the core's ring buffer will receive it.
static void mmap_lock_emit(const char *event, const char *text) { (void)event; (void)text; }

void __mmap_lock_do_trace_start_locking(mm_struct *mm, bool write)
{
    char path[MEMCG_PATH_BUF_SIZE], line[MEMCG_PATH_BUF_SIZE + 64];
    get_mm_memcg_path(mm, path, sizeof(path));
    snprintf(line, sizeof(line), "mm=%p memcg_path=%s write=%s", mm, path, tf(write));
    mmap_lock_emit("mmap_lock_start_locking", line);
}

void __mmap_lock_do_trace_acquire_returned(mm_struct *mm, bool write, bool success)
{
    char path[MEMCG_PATH_BUF_SIZE], line[MEMCG_PATH_BUF_SIZE + 80];
    get_mm_memcg_path(mm, path, sizeof(path));
    snprintf(line, sizeof(line), "mm=%p memcg_path=%s write=%s success=%s", mm, path, tf(write),
             tf(success));
    mmap_lock_emit("mmap_lock_acquire_returned", line);
}

void __mmap_lock_do_trace_released(mm_struct *mm, bool write)
{
    char path[MEMCG_PATH_BUF_SIZE], line[MEMCG_PATH_BUF_SIZE + 64];
    get_mm_memcg_path(mm, path, sizeof(path));
    snprintf(line, sizeof(line), "mm=%p memcg_path=%s write=%s", mm, path, tf(write));
    mmap_lock_emit("mmap_lock_released", line);
}
