// Host service layer: the kernel services that portable code calls, backed by
// the host C library and threads. Host threads stand in for CPUs.
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <host/support.h>
#include <atomic>
#include <mutex>
#include <string>

thread_local unsigned long host_irq_flags;
thread_local unsigned long host_this_cpu_offset;
unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU(int, cpu_number);
// host tests model this many CPUs (threads)
unsigned int nr_cpu_ids = 8;

extern "C" char __start_vmovrel_percpu[], __stop_vmovrel_percpu[];
static char *host_percpu_copies;
size_t host_percpu_static_size;

// Every CPU gets a copy of the per-CPU section, made before main() runs.
__attribute__((constructor(101))) static void host_percpu_init()
{
    // each copy keeps the section's alignment modulo a page, so that
    // dynamic per-CPU allocations can be aligned up to a page in every copy
    size_t size = __stop_vmovrel_percpu - __start_vmovrel_percpu;
    // behind the static section, each copy has room for the dynamic per-CPU
    // allocator (host_percpu_alloc.cpp)
    host_percpu_static_size = (size + 63) & ~63UL;
    size_t stride = (host_percpu_static_size + HOST_PERCPU_DYNAMIC_SIZE + 4096 + 4095) & ~4095UL;
    size_t misalign = (unsigned long)__start_vmovrel_percpu & 4095;
    host_percpu_copies = (char *)aligned_alloc(4096, stride * NR_CPUS + 4096);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        char *copy = host_percpu_copies + cpu * stride + misalign;
        memcpy(copy, __start_vmovrel_percpu, size);
        __per_cpu_offset[cpu] = copy - __start_vmovrel_percpu;
        *(int *)((char *)&cpu_number + __per_cpu_offset[cpu]) = cpu;
    }
    host_this_cpu_offset = __per_cpu_offset[0];
}

void host_set_cpu(int cpu) { host_this_cpu_offset = __per_cpu_offset[cpu]; }

// --- allocation with failure injection ----------------------------------
static std::atomic<long> alloc_countdown{-1};
static std::atomic<long> alloc_failures{0};

void host_fail_allocations_after(long n) { alloc_countdown = n; }
void host_stop_failing_allocations() { alloc_countdown = -1; }
long host_failed_allocations() { return alloc_failures; }

static bool should_fail()
{
    long v = alloc_countdown.load();
    while (v >= 0) {
        if (v == 0) {
            alloc_failures++;
            return true;
        }
        if (alloc_countdown.compare_exchange_weak(v, v - 1))
            return false;
    }
    return false;
}

bool host_alloc_over_limit(size_t size, gfp_t flags); // host_alloc_limit.cpp

void *kmalloc(size_t size, gfp_t flags)
{
    if (should_fail() || host_alloc_over_limit(size, flags))
        return nullptr;
    void *p = malloc(size ? size : 1);
    if (p && (flags & __GFP_ZERO))
        memset(p, 0, size);
    return p;
}
void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (should_fail())
        return nullptr;
    return realloc(const_cast<void *>(p), new_size ? new_size : 1);
}
void kfree(const void *p) { free(const_cast<void *>(p)); }
void *kvmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }
void *kvzalloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }
void kvfree(const void *p) { kfree(p); }

// --- the log --------------------------------------------------------------
// The kernel's own printk (kernel/printk) stores every message in the log
// ring buffer; a capture hook also keeps the text here (for tests that check
// what was logged) and echoes it to stderr when VMOVREL_HOST_LOG is set.
static std::mutex log_lock;
static std::string log_text;

extern void (*printk_host_capture)(const char *text, size_t len, bool newline);
static void host_capture(const char *text, size_t len, bool newline)
{
    std::lock_guard<std::mutex> g(log_lock);
    log_text.append(text, len);
    if (newline)
        log_text += '\n';
    if (getenv("VMOVREL_HOST_LOG")) {
        fwrite(text, 1, len, stderr);
        if (newline)
            fputc('\n', stderr);
    }
}
__attribute__((constructor(102))) static void host_capture_init() { printk_host_capture = host_capture; }

std::string host_log_take()
{
    std::lock_guard<std::mutex> g(log_lock);
    std::string t;
    t.swap(log_text);
    return t;
}

// --- warnings and bugs ----------------------------------------------------
#include <ovrel/bug.h>
#include <ovrel/panic.h>
static std::atomic<int> warn_count{0};
int host_warnings() { return warn_count; }
void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
            const char *fmt, ...)
{
    warn_count++;
    _printk("------------[ cut here ]------------\n");
    _printk("WARNING: at %s:%d\n", file, line);
    if (fmt) {
        va_list a;
        va_start(a, fmt);
        vprintk(fmt, a);
        va_end(a);
    }
    // as in the kernel, a warning leaves its taint
    add_taint(taint, LOCKDEP_STILL_OK);
}
void __bug(const char *file, int line)
{
    fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
    abort();
}

// --- interrupt context ----------------------------------------------------
// Host threads never run in interrupt context and have no softirqs.
bool in_interrupt_context(void) { return false; }
void local_bh_disable(void) {}
void local_bh_enable(void) {}
