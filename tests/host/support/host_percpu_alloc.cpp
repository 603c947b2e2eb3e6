// Host dynamic per-CPU allocator. Every CPU's copy of the per-CPU section
// has HOST_PERCPU_DYNAMIC_SIZE spare bytes behind the static variables; an
// allocation is a range of that area, and the cookie handed out is the
// range's address relative to the section, so that cookie + a CPU's offset
// is that CPU's copy, as for static per-CPU variables.
#include <ovrel/percpu.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>
#include <host/support.h>
#include <map>
#include <mutex>

extern "C" char __start_vmovrel_percpu[];

namespace {
std::mutex percpu_lock;
std::map<size_t, size_t> percpu_used; // offset in the dynamic area -> size

char *dynamic_base() { return __start_vmovrel_percpu + host_percpu_static_size; }
}

void *__alloc_percpu_gfp(size_t size, size_t align, unsigned int gfp)
{
    if (!size || align > PAGE_SIZE || (align & (align - 1)))
        return nullptr;
    // let kmalloc's failure injection govern this allocation too
    void *probe = kmalloc(1, gfp);
    if (!probe)
        return nullptr;
    kfree(probe);
    if (align < 8)
        align = 8;

    std::lock_guard<std::mutex> g(percpu_lock);
    // aligned as addresses: every copy has the section's alignment modulo a page
    auto align_pos = [&](size_t p) {
        unsigned long addr = (unsigned long)(dynamic_base() + p);
        return p + (((addr + align - 1) & ~(align - 1)) - addr);
    };
    size_t pos = 0;
    for (auto &[off, len] : percpu_used) {
        pos = align_pos(pos);
        if (pos + size <= off)
            break;
        pos = off + len;
    }
    pos = align_pos(pos);
    if (pos + size > HOST_PERCPU_DYNAMIC_SIZE)
        return nullptr;
    percpu_used[pos] = size;
    char *cookie = dynamic_base() + pos;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        memset(cookie + __per_cpu_offset[cpu], 0, size);
    return cookie;
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    std::lock_guard<std::mutex> g(percpu_lock);
    size_t off = (char *)ptr - dynamic_base();
    auto it = percpu_used.find(off);
    if (it == percpu_used.end()) {
        fprintf(stderr, "free_percpu of an unknown area %p\n", ptr);
        abort();
    }
    percpu_used.erase(it);
}
