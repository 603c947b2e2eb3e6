// The ELF loader's rules over headers and notes, and its placement plan: no
// file, no address space, so they are also compiled and tested on the host.
#include <ovrel/elf.h>
#include <ovrel/mm.h>
#include <ovrel/minmax.h>
#include <ovrel/string.h>

// Checks the parts of an ELF image a loader depends on and works out where its segments go, using
// only the headers and buffers handed in. The checks return 0 or a negative error, apart from the
// header check, which gives a bool, and the table check, which gives the size. State passes
// between calls in two places: property parsing collects bits in arch_state that elf_segment_prot
// later reads, and elf_plan_load fills a plan that, when its probe flag is set, needs
// elf_bias_after_probe to get its final bias.
bool elf_check_header(const elf64_hdr *eh)
{
    // Only the magic is tested: class, data and version bytes are not.
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0)
        return false;
    if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN)
        return false;
    return eh->e_machine == EM_AARCH64;
}

long elf_phdr_table_size(const elf64_hdr *eh)
{
    if (eh->e_phentsize != sizeof(elf64_phdr))
        return -ENOEXEC;
    // A 16-bit count times 56 cannot overflow; 13 headers give 728 bytes. A file without program
    // headers is refused too.
    unsigned long size = (unsigned long)eh->e_phnum * sizeof(elf64_phdr);
    if (size == 0 || size > ELF_PHDR_TABLE_MAX)
        return -ENOEXEC;
    return (long)size;
}

int elf_check_interp_size(u64 filesz)
{
    // Two bytes is the least that holds a one-character path and its NUL.
    return filesz < 2 || filesz > ELF_INTERP_PATH_MAX ? -ENOEXEC : 0;
}

int elf_check_interp_path(const char *path, u64 len)
{
    // The length is tested first, since path[len - 1] would otherwise read before the buffer.
    return len == 0 || path[len - 1] != '\0' ? -ENOEXEC : 0;
}

int elf_stack_choice(const elf64_phdr *phdrs, unsigned int phnum)
{
    // With several PT_GNU_STACK headers the last one decides; with none the default stays.
    int choice = EXSTACK_DEFAULT;
    for (unsigned int i = 0; i < phnum; i++)
        if (phdrs[i].p_type == PT_GNU_STACK)
            choice = (phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
    return choice;
}

const elf64_phdr *elf_last_property_phdr(const elf64_phdr *phdrs, unsigned int phnum)
{
    const elf64_phdr *found = nullptr;
    for (unsigned int i = 0; i < phnum; i++)
        if (phdrs[i].p_type == PT_GNU_PROPERTY)
            found = &phdrs[i];
    return found;
}

// One property: its head, its data fitting in what is left, its data padded
// to the property alignment fitting too, and types strictly increasing.
static int elf_parse_one_property(const u8 *data, unsigned long *off, unsigned long end, u32 *prev_type,
                                  bool *have_prev, u32 *arch_state, bool bti_supported)
{
    unsigned long o = *off;
    // Relies on *off not being past end, or the unsigned difference would wrap; the caller's loop
    // condition ensures it.
    if (end - o < sizeof(gnu_property))
        return -ENOEXEC;
    gnu_property pr;
    memcpy(&pr, data + o, sizeof(pr));
    o += sizeof(pr);
    unsigned long left = end - o;
    if (pr.pr_datasz > left)
        return -ENOEXEC;
    // Rounds up to the alignment: if that is 8, then 4 bytes of data occupy 8.
    unsigned long padded = ((unsigned long)pr.pr_datasz + ELF_PROPERTY_ALIGN - 1) & ~(unsigned long)(ELF_PROPERTY_ALIGN - 1);
    if (padded > left)
        return -ENOEXEC;
    // Equal types fail as well, so duplicates are refused. have_prev lets a first property of type
    // 0 through.
    if (*have_prev && pr.pr_type <= *prev_type)
        return -ENOEXEC;
    *have_prev = true;
    *prev_type = pr.pr_type;
    if (pr.pr_type == GNU_PROPERTY_AARCH64_FEATURE_1_AND) {
        if (pr.pr_datasz != 4)
            return -ENOEXEC;
        u32 bits;
        memcpy(&bits, data + o, sizeof(bits));
        // Without BTI support the bit is ignored, but the note must still be well formed. Bits are
        // only added to arch_state, so the caller has to initialise it.
        if (bti_supported && (bits & GNU_PROPERTY_AARCH64_FEATURE_1_BTI))
            *arch_state |= ELF_ARCH_STATE_BTI;
    }
    *off = o + padded;
    return 0;
}

int elf_parse_property_note(const void *buf, long len, u32 *arch_state, bool bti_supported)
{
    const unsigned long head = sizeof(elf64_note) + 4; // note header and "GNU\0"
    // The comparison is signed, so a negative length from a failed read is refused as well.
    if (len < (long)head)
        return -EIO;
    const u8 *data = (const u8 *)buf;
    elf64_note note;
    memcpy(&note, data, sizeof(note));
    if (note.n_type != NT_GNU_PROPERTY_TYPE_0 || note.n_namesz != 4 ||
        memcmp(data + sizeof(note), "GNU", 4) != 0)
        return -ENOEXEC;
    // Subtracting from the length, known to be at least head, avoids a sum that could overflow.
    if (note.n_descsz > (unsigned long)len - head)
        return -ENOEXEC;
    unsigned long off = head, end = head + note.n_descsz;
    u32 prev_type = 0;
    bool have_prev = false;
    while (off < end) {
        int ret = elf_parse_one_property(data, &off, end, &prev_type, &have_prev, arch_state, bti_supported);
        if (ret)
            return ret;
    }
    return off == end ? 0 : -ENOEXEC;
}

unsigned long elf_segment_prot(u32 p_flags, u32 arch_state, bool has_interp, bool is_interp)
{
    unsigned long prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    // The note read was the interpreter's when there is one: BTI then marks
    // only the interpreter's code, which takes care of the program's.
    if ((prot & PROT_EXEC) && (arch_state & ELF_ARCH_STATE_BTI) && has_interp == is_interp)
        prot |= PROT_BTI;
    return prot;
}

int elf_check_segment_bounds(unsigned long vaddr, const elf64_phdr *ph, unsigned long task_size)
{
    // The end address is never computed, so nothing can wrap: p_memsz is known to fit before it is
    // subtracted. A segment may end exactly at task_size.
    if (vaddr >= task_size || ph->p_filesz > ph->p_memsz || ph->p_memsz > task_size ||
        task_size - ph->p_memsz < vaddr)
        return -EINVAL;
    return 0;
}

unsigned long elf_total_mapping_size(const elf64_phdr *phdrs, unsigned int phnum)
{
    bool any = false;
    unsigned long lo = ~0UL, hi = 0;
    for (unsigned int i = 0; i < phnum; i++) {
        if (phdrs[i].p_type != PT_LOAD)
            continue;
        any = true;
        // Only the low end is rounded to a page. With 4096-byte pages, segments at 0x1234 and at
        // 0x3000 with size 0x500 span 0x1000 to 0x3500, which is 0x2500.
        lo = min(lo, ELF_PAGESTART(phdrs[i].p_vaddr));
        hi = max(hi, (unsigned long)(phdrs[i].p_vaddr + phdrs[i].p_memsz));
    }
    return any && hi > lo ? hi - lo : 0;
}

// The largest power-of-two alignment asked for by a PT_LOAD, page-rounded.
static unsigned long elf_maximum_alignment(const elf64_phdr *phdrs, unsigned int phnum)
{
    unsigned long align = 0;
    for (unsigned int i = 0; i < phnum; i++) {
        if (phdrs[i].p_type != PT_LOAD)
            continue;
        unsigned long a = phdrs[i].p_align;
        // Values that are zero or not a power of two are passed over and do not fail the load.
        if (a == 0 || (a & (a - 1)))
            continue;
        align = max(align, a);
    }
    return align ? ELF_PAGEALIGN(align) : 0;
}

int elf_plan_load(const elf64_hdr *eh, const elf64_phdr *phdrs, unsigned int phnum, bool has_interp,
                  unsigned long rnd, elf_load_plan *plan)
{
    *plan = {};
    const elf64_phdr *first = nullptr;
    for (unsigned int i = 0; i < phnum && !first; i++)
        if (phdrs[i].p_type == PT_LOAD)
            first = &phdrs[i];
    if (!first)
        return -EINVAL;
    plan->span = elf_total_mapping_size(phdrs, phnum);
    plan->align = elf_maximum_alignment(phdrs, phnum);
    // Fixed-address programs keep a bias of 0, so p_vaddr is used as it stands.
    if (eh->e_type == ET_EXEC) {
        plan->map_flags = MAP_PRIVATE | MAP_FIXED_NOREPLACE;
        return 0;
    }
    if (plan->span == 0)
        return -EINVAL;
    if (has_interp) {
        plan->bias = ELF_ET_DYN_BASE + rnd;
        // Clears the low bits: an alignment of 0x200000 drops the lowest 21.
        if (plan->align)
            plan->bias &= ~(plan->align - 1);
        plan->map_flags = MAP_PRIVATE | MAP_FIXED_NOREPLACE;
    } else if (plan->align > ELF_MIN_ALIGN) {
        plan->probe = true;
        plan->map_flags = MAP_PRIVATE | MAP_FIXED_NOREPLACE;
    } else {
        plan->map_flags = MAP_PRIVATE;
    }
    // Makes the first segment, not address 0 of the file, land on the chosen base: base
    // 0x555500000000 and p_vaddr 0x1000 give 0x5554fffff000. For a base of 0 the subtraction wraps
    // on purpose, and adding p_vaddr wraps it back.
    plan->bias = ELF_PAGESTART(plan->bias - first->p_vaddr);
    return 0;
}

unsigned long elf_bias_after_probe(const elf_load_plan *plan, unsigned long probed, unsigned long first_vaddr)
{
    // Needs a nonzero power-of-two align, which a plan with probe set has. With 0x10000, a probed
    // 0x7f0000123000 becomes 0x7f0000120000.
    unsigned long bias = probed & ~(plan->align - 1);
    return ELF_PAGESTART(bias - first_vaddr);
}
