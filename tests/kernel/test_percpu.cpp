// The per-CPU areas in the image: the static section copied into every
// unit, dynamic allocations with distinct zeroed copies for every possible
// CPU, and chunks beyond the first in the vmalloc space.
#include <ovrel/ktest.h>
#include <ovrel/percpu.h>
#include <ovrel/gfp.h>
#include <ovrel/string.h>
#include <ovrel/mm.h>
#include <ovrel/memblock.h>
#include <asm/memory.h>
#include <asm/sysreg.h>

static DEFINE_PER_CPU(unsigned long, ktest_percpu_word) = 0x5eed0123abcdUL;
static DEFINE_PER_CPU(int[3], ktest_percpu_array) = {7, 8, 9};

KTEST(percpu_static_copies)
{
    // the boot CPU runs on its own unit, not on the section in the image
    KEXPECT(read_sysreg(tpidr_el1) == __per_cpu_offset[0]);
    KEXPECT(__per_cpu_offset[0] != 0);
    KEXPECT(*this_cpu_ptr(&ktest_percpu_word) == 0x5eed0123abcdUL);
    KEXPECT(this_cpu_ptr(&ktest_percpu_word) != &ktest_percpu_word);
    int cpu;
    for_each_possible_cpu(cpu) {
        KEXPECT(per_cpu(ktest_percpu_word, cpu) == 0x5eed0123abcdUL);
        KEXPECT(per_cpu(ktest_percpu_array, cpu)[2] == 9);
        unsigned long canonical = 0;
        KEXPECT(__is_kernel_percpu_address((unsigned long)per_cpu_ptr(&ktest_percpu_word, cpu), &canonical));
        KEXPECT(canonical == (unsigned long)per_cpu_ptr(&ktest_percpu_word, 0));
        if (cpu)
            KEXPECT(per_cpu_ptr(&ktest_percpu_word, cpu) != per_cpu_ptr(&ktest_percpu_word, cpu - 1));
    }
    // a CPU's copy is its own
    per_cpu(ktest_percpu_word, 0) = 1;
    KEXPECT(*this_cpu_ptr(&ktest_percpu_word) == 1);
    if (nr_cpu_ids > 1)
        KEXPECT(per_cpu(ktest_percpu_word, 1) == 0x5eed0123abcdUL);
    per_cpu(ktest_percpu_word, 0) = 0x5eed0123abcdUL;
    KEXPECT(smp_processor_id() == 0);
}

static bool zeroed(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

KTEST(percpu_alloc_sizes)
{
    static const size_t sizes[] = {1, 4, 24, 64, 100, 4096, 32768};
    static const size_t aligns[] = {1, 4, 8, 64, 8, 4096, 4096};
    void *ptrs[7];
    for (int i = 0; i < 7; i++) {
        ptrs[i] = __alloc_percpu(sizes[i], aligns[i]);
        KASSERT(ptrs[i]);
        int cpu;
        for_each_possible_cpu(cpu) {
            char *c = per_cpu_ptr((char *)ptrs[i], cpu);
            KEXPECT(((unsigned long)c & (aligns[i] - 1)) == 0);
            KEXPECT(zeroed(c, sizes[i]));
            memset(c, 0x40 + cpu, sizes[i]);
            if (cpu)
                KEXPECT(per_cpu_ptr((char *)ptrs[i], cpu - 1) != c);
            // the page variant's first chunk is mapped, not linear
            if (__is_lm_address(c))
                KEXPECT(per_cpu_ptr_to_phys(c) == virt_to_phys(c));
            else
                KEXPECT(memblock_is_memory(per_cpu_ptr_to_phys(c)));
        }
    }
    // every copy kept its own pattern
    for (int i = 0; i < 7; i++) {
        int cpu;
        for_each_possible_cpu(cpu) {
            char *c = per_cpu_ptr((char *)ptrs[i], cpu);
            KEXPECT(c[0] == 0x40 + cpu && c[sizes[i] - 1] == 0x40 + cpu);
        }
    }
    for (int i = 0; i < 7; i++)
        free_percpu(ptrs[i]);
    KEXPECT(__alloc_percpu_gfp(32772, 4, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    // the reserved region serves reserved requests
    void *r = __alloc_reserved_percpu(256, 8);
    KEXPECT(r != nullptr);
    free_percpu(r);
}

// Enough 4 KB areas that the first chunk cannot hold them all: the rest
// come from chunks in the vmalloc space, populated on demand.
KTEST(percpu_second_chunk)
{
    enum { N = 64 };
    static void *ptrs[N];
    int beyond = 0, n;
    for (n = 0; n < N; n++) {
        ptrs[n] = __alloc_percpu(4096, 4096);
        KASSERT(ptrs[n]);
        int cpu;
        for_each_possible_cpu(cpu) {
            char *c = per_cpu_ptr((char *)ptrs[n], cpu);
            KEXPECT(zeroed(c, 4096));
            memset(c, n, 4096);
            // the embedded first chunk is linear memory, later chunks are not
            if (!cpu && !__is_lm_address(c))
                beyond++;
        }
    }
    KEXPECT(beyond > 0);
    for (n = 0; n < N; n++) {
        int cpu;
        for_each_possible_cpu(cpu)
            KEXPECT(per_cpu_ptr((char *)ptrs[n], cpu)[4095] == (char)n);
        free_percpu(ptrs[n]);
    }
    KEXPECT(pcpu_nr_pages() > 0);
}
