// Alternative instruction patching: walks tables of patch sites and rewrites
// each site whose capability is set, with its replacement (branches and
// ADRP re-aimed at the site) or through its callback. The kernel image is
// patched in two passes (boot-CPU capabilities before other CPUs run, the
// rest once the system capabilities are final), the vDSO once, each module at
// load. Nothing is ever reverted.
//
// Locking: the boot pass runs while only the boot CPU is up; the system pass
// runs with every other CPU held in a spin loop (stop-machine); module passes
// are serialised by the module loader. `applied_caps` is only written there.
#define pr_fmt(fmt) "alternatives: " fmt

#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>

// Capabilities whose alternatives have been applied to the kernel image.
static unsigned long applied_caps[ALT_CAP_WORDS];
// Set by the CPU that ran the system-wide pass; the others wait for it.
static bool system_pass_done;

static inline bool mask_test(const unsigned long *mask, unsigned int n)
{
    return mask[n / 64] & (1UL << (n % 64));
}

bool alternative_is_applied(u16 cpucap)
{
    if (WARN_ON(cpucap >= ARM64_NCAPS))
        return false;
    return mask_test(applied_caps, cpucap);
}

// Whether a branch of the replacement leaves it (and so must be re-aimed
// from the site). The end of the replacement counts as inside.
static bool branch_insn_requires_update(struct alt_instr *alt, unsigned long target)
{
    unsigned long replptr = (unsigned long)alt_repl_ptr(alt);

    return !(target >= replptr && target <= replptr + alt->repl_size);
}

static u32 get_alt_insn(struct alt_instr *alt, __le32 *insnptr, __le32 *altinsnptr)
{
    u32 insn = le32_to_cpu(*altinsnptr);

    if (aarch64_insn_is_branch_imm(insn)) {
        s32 offset = aarch64_get_branch_offset(insn);
        unsigned long target = (unsigned long)altinsnptr + offset;

        // a branch inside the replacement moves with it
        if (branch_insn_requires_update(alt, target))
            insn = aarch64_set_branch_offset(insn, (s32)(target - (unsigned long)insnptr));
    } else if (aarch64_insn_is_adrp(insn)) {
        // the page the replacement meant, seen from the site's page
        unsigned long target = ((unsigned long)altinsnptr & ~0xfffUL) + aarch64_insn_adrp_get_offset(insn);

        insn = aarch64_insn_adrp_set_offset(insn, (s64)(target - ((unsigned long)insnptr & ~0xfffUL)));
    } else if (aarch64_insn_uses_literal(insn)) {
        // a literal load would read from the wrong place once moved
        BUG();
    }
    return insn;
}

void patch_alternative(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    __le32 *replptr = (__le32 *)alt_repl_ptr(alt);

    for (int i = 0; i < nr_inst; i++)
        updptr[i] = cpu_to_le32(get_alt_insn(alt, origptr + i, replptr + i));
}

extern "C" void alt_cb_patch_nops(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    for (int i = 0; i < nr_inst; i++)
        updptr[i] = cpu_to_le32(aarch64_insn_gen_nop());
}

// D-cache line size of the system (CTR_EL0.DminLine is log2 of words).
static unsigned long dcache_line_size(void)
{
    u64 ctr = read_sanitised_ftr_reg(SYS_CTR_EL0);

    return 4UL << ((ctr >> 16) & 0xf);
}

void __apply_alternatives(const struct alt_region *region, bool is_module, const unsigned long *feature_mask)
{
    for (struct alt_instr *alt = region->begin; alt < region->end; alt++) {
        unsigned int cap = alt_cap(alt);
        alternative_cb_t cb;
        __le32 *origptr, *updptr;
        int nr_inst;

        // unknown numbers are never set
        if (cap >= ARM64_NCAPS || !mask_test(feature_mask, cap) || !system_has_cap(cap))
            continue;

        if (alt_is_cb(alt)) {
            BUG_ON(alt->repl_size != 0);
            cb = (alternative_cb_t)alt_repl_ptr(alt);
        } else {
            BUG_ON(alt->repl_size != alt->orig_size);
            cb = patch_alternative;
        }
        nr_inst = alt->orig_size / AARCH64_INSN_SIZE;

        origptr = (__le32 *)alt_orig_ptr(alt);
        // kernel text is mapped read-only: its sites are written through
        // their writable linear-map alias
#ifdef VMOVREL_HOST
        updptr = origptr;
#else
        updptr = is_module ? origptr : (__le32 *)lm_alias(origptr);
#endif
        cb(alt, origptr, updptr, nr_inst);

        if (!is_module) {
            unsigned long line = dcache_line_size();
            unsigned long start = (unsigned long)origptr & ~(line - 1);

            alt_clean_inval_poc(start, (unsigned long)(origptr + nr_inst), line);
        }
    }

    // modules are made coherent by the module loader
    if (!is_module) {
        alt_sync_text(!system_has_cap(ARM64_HAS_CACHE_DIC));
        for (int w = 0; w < ALT_CAP_WORDS; w++)
            applied_caps[w] = (applied_caps[w] | feature_mask[w]) & system_cpucaps[w];
    }
}

static void alt_all_caps(unsigned long *mask)
{
    mask[0] = ~0UL;
    mask[1] = (1UL << (ARM64_NCAPS - 64)) - 1;
}

// Runs on every online CPU with the others held: CPU 0 patches everything
// the boot pass left out, the others wait and then resynchronise.
static void __apply_alternatives_multi_stop(void *unused)
{
    if (cpu_this_id() == 0) {
        unsigned long remaining[ALT_CAP_WORDS];
        struct alt_region region;

        alt_all_caps(remaining);
        remaining[0] &= ~boot_cpucaps[0];
        remaining[1] &= ~boot_cpucaps[1];
        BUG_ON(__atomic_load_n(&system_pass_done, __ATOMIC_ACQUIRE));
        alt_kernel_region(&region);
        __apply_alternatives(&region, false, remaining);
        __atomic_store_n(&system_pass_done, true, __ATOMIC_RELEASE);
    } else {
        while (!__atomic_load_n(&system_pass_done, __ATOMIC_ACQUIRE))
#ifndef VMOVREL_HOST
            __asm__ __volatile__("yield" ::: "memory");
        // refetch the patched text
        __asm__ __volatile__("isb" ::: "memory");
#else
            ;
#endif
    }
}

void apply_alternatives_all(void)
{
    pr_info("applying system-wide alternatives\n");
    apply_alternatives_vdso();
    cpu_run_on_all_online(__apply_alternatives_multi_stop, nullptr);
}

void apply_boot_alternatives(void)
{
    struct alt_region region;

    // other CPUs may not run the text while it changes
    WARN_ON(cpu_this_id() != 0);
    pr_info("applying boot alternatives\n");
    alt_kernel_region(&region);
    __apply_alternatives(&region, false, boot_cpucaps);
}

void apply_alternatives_module(void *start, size_t length)
{
    struct alt_region region = {(struct alt_instr *)start, (struct alt_instr *)((char *)start + length)};
    unsigned long all[ALT_CAP_WORDS];

    alt_all_caps(all);
    __apply_alternatives(&region, true, all);
}

// The ELF records needed to find one section by name.
struct alt_elf64_ehdr {
    u8 e_ident[16];
    u16 e_type, e_machine;
    u32 e_version;
    u64 e_entry, e_phoff, e_shoff;
    u32 e_flags;
    u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct alt_elf64_shdr {
    u32 sh_name, sh_type;
    u64 sh_flags, sh_addr, sh_offset, sh_size;
    u32 sh_link, sh_info;
    u64 sh_addralign, sh_entsize;
};
static_assert(sizeof(struct alt_elf64_ehdr) == 64);
static_assert(sizeof(struct alt_elf64_shdr) == 64);

bool alt_find_elf_section(const void *image, struct alt_region *region)
{
    const struct alt_elf64_ehdr *hdr = (const struct alt_elf64_ehdr *)image;
    const struct alt_elf64_shdr *shdr = (const struct alt_elf64_shdr *)((const char *)image + hdr->e_shoff);
    const char *secstrs = (const char *)image + shdr[hdr->e_shstrndx].sh_offset;

    for (unsigned int i = 0; i < hdr->e_shnum; i++) {
        if (strcmp(".altinstructions", secstrs + shdr[i].sh_name))
            continue;
        region->begin = (struct alt_instr *)((char *)image + shdr[i].sh_offset);
        region->end = (struct alt_instr *)((char *)image + shdr[i].sh_offset + shdr[i].sh_size);
        return true;
    }
    return false;
}

void apply_alternatives_vdso(void)
{
    const void *image = alt_vdso_image();
    struct alt_region region;
    unsigned long all[ALT_CAP_WORDS];

    if (!image || !alt_find_elf_section(image, &region))
        return;
    alt_all_caps(all);
    // the vDSO's text is kernel text: same cache maintenance
    __apply_alternatives(&region, false, all);
}

void alternatives_reset_for_test(void)
{
    applied_caps[0] = applied_caps[1] = 0;
    system_pass_done = false;
}
