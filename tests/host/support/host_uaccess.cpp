// Host service: a fake user address space. Registered host ranges are user
// memory; the kernel's raw user-copy primitives copy over them and "fault"
// at the first byte outside them, answering the bytes not copied.
#include <ovrel/uaccess.h>
#include <ovrel/mm.h>
#include <host/uaccess.h>
#include <map>
#include <mutex>

namespace {
std::mutex user_lock;
// start -> end of each registered range; ranges never overlap
std::map<unsigned long, unsigned long> user_ranges;
bool compat_task;
size_t bytes_accessed;

// The processor ignores the top byte of data addresses. Takes user and host
// pointers alike; only the address is used.
unsigned long tbi(const volatile void __user *p) { return (unsigned long)p & ((1UL << 56) - 1); }

void remove_locked(unsigned long start, unsigned long end)
{
    auto it = user_ranges.upper_bound(start);
    if (it != user_ranges.begin())
        --it;
    while (it != user_ranges.end() && it->first < end) {
        unsigned long s = it->first, e = it->second;
        if (e <= start) {
            ++it;
            continue;
        }
        it = user_ranges.erase(it);
        if (s < start)
            user_ranges[s] = start;
        if (e > end)
            user_ranges[end] = e;
    }
}

// Bytes from addr on (at most n) that are registered, without a gap.
size_t mapped_run_locked(unsigned long addr, size_t n)
{
    size_t done = 0;
    while (done < n) {
        unsigned long a = addr + done;
        auto it = user_ranges.upper_bound(a);
        if (it == user_ranges.begin())
            break;
        --it;
        if (a >= it->second)
            break;
        done += std::min<size_t>(n - done, it->second - a);
    }
    return done;
}
} // namespace

void host_user_map(const void *p, size_t len)
{
    std::lock_guard<std::mutex> g(user_lock);
    unsigned long s = tbi(p);
    remove_locked(s, s + len);
    if (len)
        user_ranges[s] = s + len;
}

void host_user_unmap(const void *p, size_t len)
{
    std::lock_guard<std::mutex> g(user_lock);
    unsigned long s = tbi(p);
    remove_locked(s, s + len);
}

void host_user_reset()
{
    std::lock_guard<std::mutex> g(user_lock);
    user_ranges.clear();
    host_user_set_tags_ignored(false);
    compat_task = false;
    bytes_accessed = 0;
}

// Tagged user addresses are the calling task's choice (thread flag 26, as the
// architecture's check reads it).
void host_user_set_tags_ignored(bool on)
{
    if (on)
        current->thread_info.flags |= 1UL << 26;
    else
        current->thread_info.flags &= ~(1UL << 26);
}
size_t host_user_bytes_accessed() { return bytes_accessed; }

host_user_buffer::host_user_buffer(size_t l) : len(l)
{
    size_t alloc = (l + 4095) & ~4095UL;
    data = (char *)aligned_alloc(4096, alloc ? alloc : 4096);
    memset(data, 0, alloc ? alloc : 4096);
    host_user_map(data, len);
}

host_user_buffer::~host_user_buffer()
{
    host_user_unmap(data, len);
    free(data);
}


extern "C" unsigned long __arch_copy_from_user(void *to, const void __user *from, unsigned long n)
{
    std::lock_guard<std::mutex> g(user_lock);
    size_t ok = mapped_run_locked(tbi(from), n);
    memcpy(to, __force_kernel_ptr(const void *, tbi(from)), ok);
    bytes_accessed += ok;
    return n - ok;
}

extern "C" unsigned long __arch_copy_to_user(void __user *to, const void *from, unsigned long n)
{
    std::lock_guard<std::mutex> g(user_lock);
    size_t ok = mapped_run_locked(tbi(to), n);
    memcpy(__force_kernel_ptr(void *, tbi(to)), from, ok);
    bytes_accessed += ok;
    return n - ok;
}

extern "C" unsigned long __arch_clear_user(void __user *to, unsigned long n)
{
    std::lock_guard<std::mutex> g(user_lock);
    size_t ok = mapped_run_locked(tbi(to), n);
    memset(__force_kernel_ptr(void *, tbi(to)), 0, ok);
    bytes_accessed += ok;
    return n - ok;
}

unsigned long __copy_user_flushcache(void *to, const void __user *from, unsigned long n)
{
    return __arch_copy_from_user(to, __uaccess_mask_ptr(from), n);
}

void memcpy_flushcache(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }

// Fault-in of user memory: registered bytes are always present.
size_t fault_in_readable(const char __user *uaddr, size_t size)
{
    std::lock_guard<std::mutex> g(user_lock);
    return size - mapped_run_locked(tbi(uaddr), size);
}

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
    return fault_in_readable(uaddr, size);
}

// User pages are the host pages holding the registered memory (a host page
// record is the page's own address, see host_pages.cpp); a page is present
// when any byte of it is registered.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    int n = 0;
    for (; n < nr_pages; n++) {
        unsigned long a = tbi((void *)(start + n * PAGE_SIZE));
        bool present;
        {
            std::lock_guard<std::mutex> g(user_lock);
            auto it = user_ranges.lower_bound(a + PAGE_SIZE);
            present = it != user_ranges.begin() && (--it)->second > a;
        }
        if (!present)
            break;
        pages[n] = (page *)a;
        page_ref_take(pages[n]);
    }
    return n ? n : -EFAULT;
}

void host_user_set_compat(bool on) { compat_task = on; }
bool in_compat_syscall(void) { return compat_task; }
