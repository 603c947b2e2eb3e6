// Host tests of the ELF loader's header, note and placement rules.
#include <ovrel/elf.h>
#include <ovrel/mm.h>
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace {

// Gives the smallest header that passes the checks, with the program header table directly behind
// it. Tests spoil one field at a time, so that a refusal can be put down to that field.
elf64_hdr make_header(u16 type = ET_EXEC, u16 phnum = 1)
{
    elf64_hdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_type = type;
    eh.e_machine = EM_AARCH64;
    eh.e_phoff = sizeof(elf64_hdr);
    eh.e_phentsize = sizeof(elf64_phdr);
    eh.e_phnum = phnum;
    return eh;
}

// The file offset is the part of the address within its page, so both agree modulo 4096 as a page
// mapping needs: 0x5c9850 gets the offset 0x850. Size and alignment are taken as given, even when
// they contradict each other.
elf64_phdr load(u64 vaddr, u64 filesz, u64 memsz, u64 align = 0x1000, u32 flags = PF_R)
{
    elf64_phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_flags = flags;
    ph.p_offset = vaddr & 0xfff;
    ph.p_vaddr = vaddr;
    ph.p_filesz = filesz;
    ph.p_memsz = memsz;
    ph.p_align = align;
    return ph;
}

TEST(ElfRules, HeaderChecks)
{
    struct {
        const char *what;
        void (*edit)(elf64_hdr *);
        bool ok;
    } cases[] = {
        {"plain", [](elf64_hdr *) {}, true},
        {"position independent", [](elf64_hdr *e) { e->e_type = ET_DYN; }, true},
        {"bad magic", [](elf64_hdr *e) { e->e_ident[3] = 'G'; }, false},
        {"relocatable", [](elf64_hdr *e) { e->e_type = ET_REL; }, false},
        {"core", [](elf64_hdr *e) { e->e_type = ET_CORE; }, false},
        {"other machine", [](elf64_hdr *e) { e->e_machine = 62; }, false},
        // class, data and version bytes are not looked at
        {"32-bit class byte", [](elf64_hdr *e) { e->e_ident[4] = 1; }, true},
    };
    // A fresh header for each case keeps one edit from leaking into the next.
    for (auto &c : cases) {
        elf64_hdr eh = make_header();
        c.edit(&eh);
        EXPECT_EQ(elf_check_header(&eh), c.ok) << c.what;
    }
}

TEST(ElfRules, ProgramHeaderTableLimits)
{
    // 73 entries take 4088 bytes and 74 take 4144, so the limit of one 4096-byte page falls
    // between them. The rows with entry sizes 32 and 64 stay far below it and are refused for the
    // entry size alone. The count 0xffff gets no special meaning.
    struct {
        u16 phentsize, phnum;
        long want;
    } cases[] = {
        {56, 1, 56},
        {56, 73, 73 * 56},
        {56, 74, -ENOEXEC},
        {56, 0, -ENOEXEC},
        {56, 0xffff, -ENOEXEC},
        {32, 4, -ENOEXEC},
        {64, 4, -ENOEXEC},
    };
    for (auto &c : cases) {
        elf64_hdr eh = make_header();
        eh.e_phentsize = c.phentsize;
        eh.e_phnum = c.phnum;
        EXPECT_EQ(elf_phdr_table_size(&eh), c.want) << c.phentsize << " x " << c.phnum;
    }
}

TEST(ElfRules, InterpreterPath)
{
    // The size includes the terminating NUL, so 1 would be an empty path and 2 is the shortest
    // usable one. The all-ones size makes sure that a 64-bit value is not cut or turned negative
    // before the comparison.
    EXPECT_EQ(elf_check_interp_size(1), -ENOEXEC);
    EXPECT_EQ(elf_check_interp_size(2), 0);
    EXPECT_EQ(elf_check_interp_size(4096), 0);
    EXPECT_EQ(elf_check_interp_size(4097), -ENOEXEC);
    EXPECT_EQ(elf_check_interp_size(~0ULL), -ENOEXEC);
    char good[] = "/lib/ld.so";
    EXPECT_EQ(elf_check_interp_path(good, sizeof(good)), 0);
    // One byte less makes 'o' the last byte looked at, although the NUL follows it in memory. The
    // check has to go by the size it is given.
    EXPECT_EQ(elf_check_interp_path(good, sizeof(good) - 1), -ENOEXEC); // not terminated
    std::vector<char> longest(4096, 'a');
    longest.back() = '\0';
    EXPECT_EQ(elf_check_interp_path(longest.data(), longest.size()), 0);
}

TEST(ElfRules, LastStackHeaderDecides)
{
    // The count limits what is seen of the table. With 1 there is no stack header and the default
    // holds, with 2 the executable one is last, with 3 the non-executable one overrides it.
    elf64_phdr ph[3] = {load(0x400000, 1, 1), {}, {}};
    EXPECT_EQ(elf_stack_choice(ph, 1), EXSTACK_DEFAULT);
    ph[1].p_type = PT_GNU_STACK;
    ph[1].p_flags = PF_R | PF_W | PF_X;
    ph[2].p_type = PT_GNU_STACK;
    ph[2].p_flags = PF_R | PF_W;
    EXPECT_EQ(elf_stack_choice(ph, 3), EXSTACK_DISABLE_X);
    EXPECT_EQ(elf_stack_choice(ph, 2), EXSTACK_ENABLE_X);
    ph[0].p_type = PT_GNU_PROPERTY;
    ph[2].p_type = PT_GNU_PROPERTY;
    EXPECT_EQ(elf_last_property_phdr(ph, 3), &ph[2]);
    // Within the first two entries ph[1] is still a stack header, so the search falls back to
    // ph[0].
    EXPECT_EQ(elf_last_property_phdr(ph, 2), &ph[0]);
}

// A property note built from (type, data size, data words) triples.
struct note_builder {
    std::vector<u8> bytes;
    // Writes the 16-byte head: name size 4, descriptor size, type, and four name bytes including
    // the NUL. The descriptor therefore starts at offset 16, the number subtracted below. The name
    // must have at least four readable bytes.
    explicit note_builder(u32 type = NT_GNU_PROPERTY_TYPE_0, const char *name = "GNU")
    {
        put32(4);
        put32(0); // descsz, patched by done()
        put32(type);
        bytes.insert(bytes.end(), name, name + 4);
    }
    void put32(u32 v) { bytes.insert(bytes.end(), (u8 *)&v, (u8 *)&v + 4); }
    // Appends one property: 8 bytes of type and size, then the data in whole words, of which the
    // first is chosen. Padding goes up to a multiple of 8 counted from the descriptor's start, so
    // 4 bytes of data make 12 bytes and then 16. Turning pad off leaves the 12.
    note_builder &prop(u32 type, u32 datasz, u32 word = 0, bool pad = true)
    {
        put32(type);
        put32(datasz);
        for (u32 i = 0; i < datasz; i += 4)
            put32(i == 0 ? word : 0);
        if (pad)
            while ((bytes.size() - 16) % 8)
                bytes.push_back(0);
        return *this;
    }
    // Writes the descriptor size into the second word of the head, so it has to come after the
    // last property. A negative argument means the real length; another value lets the note claim
    // more or less than it holds.
    note_builder &done(long descsz = -1)
    {
        u32 d = descsz < 0 ? (u32)(bytes.size() - 16) : (u32)descsz;
        memcpy(&bytes[4], &d, 4);
        return *this;
    }
};

TEST(ElfRules, PropertyNote)
{
    const u32 AND = GNU_PROPERTY_AARCH64_FEATURE_1_AND;
    // Property types must rise strictly, which is why both the swapped and the repeated pair fail.
    // The descriptor of one feature property is 16 bytes: claiming 64 passes the end of the
    // buffer, 10 leaves 2 bytes for 4 bytes of data, and 4 can't hold the 8-byte property head.
    struct {
        const char *what;
        note_builder note;
        bool bti_cpu;
        int want;
        u32 state;
    } cases[] = {
        {"BTI asked", note_builder().prop(AND, 4, 1).done(), true, 0, ELF_ARCH_STATE_BTI},
        {"BTI asked, CPU without it", note_builder().prop(AND, 4, 1).done(), false, 0, 0},
        {"other feature bits", note_builder().prop(AND, 4, 2).done(), true, 0, 0},
        {"empty descriptor", note_builder().done(), true, 0, 0},
        {"sorted properties", note_builder().prop(1, 4).prop(AND, 4, 1).done(), true, 0, ELF_ARCH_STATE_BTI},
        {"out of order", note_builder().prop(AND, 4, 1).prop(1, 4).done(), true, -ENOEXEC, 0},
        {"repeated type", note_builder().prop(2, 4).prop(2, 4).done(), true, -ENOEXEC, 0},
        {"8 bytes of feature data", note_builder().prop(AND, 8, 1).done(), true, -ENOEXEC, 0},
        {"wrong note type", note_builder(1).prop(AND, 4, 1).done(), true, -ENOEXEC, 0},
        {"wrong name", note_builder(5, "GNX").prop(AND, 4, 1).done(), true, -ENOEXEC, 0},
        {"descriptor past the read bytes", note_builder().prop(AND, 4, 1).done(64), true, -ENOEXEC, 0},
        {"data size past the end", note_builder().prop(AND, 4, 1).done(10), true, -ENOEXEC, 0},
        {"head cut", note_builder().prop(AND, 4, 1).done(4), true, -ENOEXEC, 0},
        {"padding cut", note_builder().prop(3, 4, 0, false).done(), true, -ENOEXEC, 0},
    };
    for (auto &c : cases) {
        u32 state = 0;
        EXPECT_EQ(elf_parse_property_note(c.note.bytes.data(), (long)c.note.bytes.size(), &state, c.bti_cpu), c.want)
            << c.what;
        // The state is compared on success alone. In the out-of-order row the feature property
        // comes first, so a parser may have set the bit before it meets the error.
        if (c.want == 0)
            EXPECT_EQ(state, c.state) << c.what;
    }
    // shorter than the note head and name: an I/O error, as a short read
    note_builder n;
    u32 state = 0;
    // The head with its name takes 16 bytes, so 15 is one too few. A negative length is a failed
    // read handed straight on, and it must not be taken for a huge size.
    EXPECT_EQ(elf_parse_property_note(n.bytes.data(), 15, &state, true), -EIO);
    EXPECT_EQ(elf_parse_property_note(n.bytes.data(), -EIO, &state, true), -EIO);
}

TEST(ElfRules, BtiMarksOnlyTheObjectWhoseNoteWasRead)
{
    // The last two arguments say whether the program has an interpreter and whether this segment
    // belongs to it. The mark is set when they are equal, the segment is executable and the note
    // asked for it.
    const u32 bti = ELF_ARCH_STATE_BTI;
    // without an interpreter: the program's own code
    EXPECT_EQ(elf_segment_prot(PF_R | PF_X, bti, false, false), PROT_READ | PROT_EXEC | PROT_BTI);
    // with one: only the interpreter's code
    EXPECT_EQ(elf_segment_prot(PF_R | PF_X, bti, true, false), PROT_READ | PROT_EXEC);
    EXPECT_EQ(elf_segment_prot(PF_R | PF_X, bti, true, true), PROT_READ | PROT_EXEC | PROT_BTI);
    // data is never marked
    EXPECT_EQ(elf_segment_prot(PF_R | PF_W, bti, false, false), PROT_READ | PROT_WRITE);
    EXPECT_EQ(elf_segment_prot(PF_R | PF_X, 0, false, false), PROT_READ | PROT_EXEC);
}

TEST(ElfRules, SegmentBounds)
{
    const unsigned long ts = TASK_SIZE_64;
    elf64_phdr ok = load(0x400000, 0x1000, 0x2000);
    EXPECT_EQ(elf_check_segment_bounds(0x400000, &ok, ts), 0);
    elf64_phdr file_over_mem = load(0x400000, 0x3000, 0x2000);
    EXPECT_EQ(elf_check_segment_bounds(0x400000, &file_over_mem, ts), -EINVAL);
    // The load address is passed apart from the header because a bias may have moved the segment.
    // Here it is the limit itself, which is already outside.
    EXPECT_EQ(elf_check_segment_bounds(ts, &ok, ts), -EINVAL);
    elf64_phdr huge = load(0x400000, 0, ts + 1);
    EXPECT_EQ(elf_check_segment_bounds(0x400000, &huge, ts), -EINVAL);
    // The end is exclusive: a segment that ends exactly at the limit fits, while the next one ends
    // 0x1000 beyond it and is refused.
    elf64_phdr to_top = load(ts - 0x2000, 0, 0x2000);
    EXPECT_EQ(elf_check_segment_bounds(ts - 0x2000, &to_top, ts), 0);
    elf64_phdr past_top = load(ts - 0x1000, 0, 0x2000);
    EXPECT_EQ(elf_check_segment_bounds(ts - 0x1000, &past_top, ts), -EINVAL);
}

TEST(ElfRules, LoadPlans)
{
    // a fixed-address program: bias 0, must not replace existing mappings
    elf64_phdr exec[] = {load(0x400000, 0x1b20ca, 0x1b20ca, 0x10000, PF_R | PF_X),
                         load(0x5c9850, 0x8cc8, 0xfdb8, 0x10000, PF_R | PF_W)};
    elf64_hdr eh = make_header(ET_EXEC, 2);
    elf_load_plan plan;
    ASSERT_EQ(elf_plan_load(&eh, exec, 2, false, 0, &plan), 0);
    EXPECT_EQ(plan.bias, 0u);
    EXPECT_EQ(plan.map_flags, (unsigned long)(MAP_PRIVATE | MAP_FIXED_NOREPLACE));
    // The span runs from the page start of the lowest segment to the memory end of the highest,
    // without rounding that end: 0x5d9608 - 0x400000 = 0x1d9608. It uses the memory size, so the
    // zero-filled tail is reserved too.
    EXPECT_EQ(plan.span, 0x5c9850u + 0xfdb8 - 0x400000);
    EXPECT_FALSE(plan.probe);

    // position independent with an interpreter: the fixed base, aligned
    elf64_phdr pie[] = {load(0, 0x1000, 0x1000, 0x10000, PF_R | PF_X), load(0x10000, 0x100, 0x2000, 0x10000)};
    eh = make_header(ET_DYN, 2);
    ASSERT_EQ(elf_plan_load(&eh, pie, 2, true, 0, &plan), 0);
    EXPECT_EQ(plan.align, 0x10000u);
    EXPECT_EQ(plan.bias, 0xaaaaaaaa0000u);
    EXPECT_EQ(plan.map_flags, (unsigned long)(MAP_PRIVATE | MAP_FIXED_NOREPLACE));
    // a random offset moves it, still aligned
    ASSERT_EQ(elf_plan_load(&eh, pie, 2, true, 0x12345000, &plan), 0);
    // The offset is added before the rounding: 0xaaaabcdefaaa becomes 0xaaaabcde0000. Rounding
    // first would let an offset that is a multiple of 4096 break the 64 KiB alignment.
    EXPECT_EQ(plan.bias, (0xaaaaaaaaaaaaUL + 0x12345000) & ~0xffffUL);

    // static position independent with page alignment: anywhere
    elf64_phdr spie[] = {load(0, 0x1000, 0x1000, 0x1000, PF_R | PF_X), load(0x1234, 0x10, 0x5000, 0x1000)};
    ASSERT_EQ(elf_plan_load(&eh, spie, 2, false, 0, &plan), 0);
    EXPECT_EQ(plan.bias, 0u);
    // Without a fixed flag the bias of 0 is no demand for address 0; the mapping call is free to
    // choose the place.
    EXPECT_EQ(plan.map_flags, (unsigned long)MAP_PRIVATE);
    EXPECT_FALSE(plan.probe);
    EXPECT_EQ(plan.span, 0x6234u);

    // ... asking for 2 MiB: probed, then aligned
    spie[0].p_align = spie[1].p_align = 0x200000;
    ASSERT_EQ(elf_plan_load(&eh, spie, 2, false, 0, &plan), 0);
    EXPECT_TRUE(plan.probe);
    EXPECT_EQ(plan.align, 0x200000u);
    // A free mapping is sure to be aligned to a page, not to 2 MiB, so an address is found first
    // and then rounded down: 0x12345000 in the low bits becomes 0x12200000.
    EXPECT_EQ(elf_bias_after_probe(&plan, 0xffff12345000UL, 0), 0xffff12200000UL);

    // non-power-of-two alignments give none
    spie[0].p_align = spie[1].p_align = 0x3000;
    ASSERT_EQ(elf_plan_load(&eh, spie, 2, false, 0, &plan), 0);
    EXPECT_EQ(plan.align, 0u);
    EXPECT_FALSE(plan.probe);

    // first segment not at 0: the bias compensates its page start
    elf64_phdr high[] = {load(0x10000, 0x1000, 0x1000, 0x10000)};
    eh = make_header(ET_DYN, 1);
    ASSERT_EQ(elf_plan_load(&eh, high, 1, true, 0, &plan), 0);
    // The first segment has to land on the aligned base, so its own 0x10000 is taken off: the bias
    // 0xaaaaaaa90000 plus 0x10000 gives 0xaaaaaaaa0000.
    EXPECT_EQ(plan.bias, 0xaaaaaaaa0000u - 0x10000);

    // no PT_LOAD, or a zero span
    elf64_phdr none[] = {{}};
    none[0].p_type = PT_NOTE;
    EXPECT_EQ(elf_plan_load(&eh, none, 1, false, 0, &plan), -EINVAL);
    elf64_phdr empty[] = {load(0, 0, 0)};
    EXPECT_EQ(elf_plan_load(&eh, empty, 1, false, 0, &plan), -EINVAL);
}

TEST(ElfRules, SpanOfUnorderedAndOverlappingSegments)
{
    // the span covers every PT_LOAD whatever their order or overlap
    elf64_phdr ph[] = {load(0x20000, 0x100, 0x100), load(0x1800, 0x10, 0x30000), load(0x10000, 0x10, 0x10)};
    // The second segment sets both ends: its start 0x1800 is rounded down to 0x1000 and its end is
    // 0x1800 + 0x30000 = 0x31800. Taking the first and last table entries would give a wrong span.
    EXPECT_EQ(elf_total_mapping_size(ph, 3), 0x31800u - 0x1000);
    EXPECT_EQ(elf_total_mapping_size(ph, 0), 0u);
}

// Mutated headers of a real program: the rules answer only their own
// errors, and reading notes stays inside the buffer (the sanitizers watch).
TEST(ElfRules, FuzzedRealHeaders)
{
    std::ifstream in(VMOVREL_SOURCE_DIR "/.deps/arm64/bin/busybox", std::ios::binary);
    if (!in)
        GTEST_SKIP() << "no arm64 busybox";
    std::vector<u8> orig(4096);
    in.read((char *)orig.data(), (std::streamsize)orig.size());
    ASSERT_EQ(in.gcount(), 4096);
    ASSERT_TRUE(elf_check_header((const elf64_hdr *)orig.data()));

    // The fixed seed repeats the same mutations on every run, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(1234);
    int accepted = 0;
    for (int iter = 0; iter < 20000; iter++) {
        std::vector<u8> buf = orig;
        int flips = 1 + (int)(rng() % 8);
        for (int i = 0; i < flips; i++) {
            // most mutations hit the header and the table
            size_t at = rng() % 4 ? rng() % (64 + 6 * 56) : rng() % buf.size();
            buf[at] = (u8)rng();
        }
        elf64_hdr eh;
        memcpy(&eh, buf.data(), sizeof(eh));
        if (!elf_check_header(&eh))
            continue;
        long size = elf_phdr_table_size(&eh);
        if (size < 0) {
            EXPECT_EQ(size, -ENOEXEC);
            continue;
        }
        // The offset is compared first so that the subtraction can't wrap. Adding offset and size
        // instead could overflow with a mutated offset near the top of the 64-bit range.
        if (eh.e_phoff > buf.size() || (unsigned long)size > buf.size() - eh.e_phoff)
            continue; // a short read in the loader
        std::vector<elf64_phdr> ph((size_t)size / sizeof(elf64_phdr));
        // A mutated table offset may have any alignment, so the entries are copied into properly
        // aligned storage before they are read.
        memcpy(ph.data(), buf.data() + eh.e_phoff, (size_t)size);
        unsigned n = (unsigned)ph.size();
        int choice = elf_stack_choice(ph.data(), n);
        EXPECT_TRUE(choice >= EXSTACK_DEFAULT && choice <= EXSTACK_ENABLE_X);
        for (auto &p : ph) {
            if (p.p_type == PT_INTERP) {
                int r = elf_check_interp_size(p.p_filesz);
                EXPECT_TRUE(r == 0 || r == -ENOEXEC);
            }
            if (p.p_type == PT_NOTE || p.p_type == PT_GNU_PROPERTY) {
                if (p.p_filesz > ELF_PROPERTY_NOTE_MAX || p.p_offset >= buf.size())
                    continue;
                long got = (long)std::min<u64>(p.p_filesz, buf.size() - p.p_offset);
                // The note gets a buffer of exactly the bytes available, cut at the end of the
                // file data. A read past its end then leaves the allocation, where the sanitizers
                // can see it, instead of landing in the rest of buf.
                std::vector<u8> note(buf.begin() + (long)p.p_offset, buf.begin() + (long)p.p_offset + got);
                u32 state = 0;
                int r = elf_parse_property_note(note.data(), (long)note.size(), &state, true);
                EXPECT_TRUE(r == 0 || r == -ENOEXEC || r == -EIO) << r;
            }
        }
        elf_load_plan plan;
        // Iterations alternate between having an interpreter and not. The random offset is a
        // multiple of 4096 below 1 GiB, from 18 random bits shifted by 12.
        int r = elf_plan_load(&eh, ph.data(), n, iter % 2, (unsigned long)(rng() % (1 << 18)) << 12, &plan);
        EXPECT_TRUE(r == 0 || r == -EINVAL) << r;
        if (r == 0) {
            accepted++;
            EXPECT_EQ(plan.bias % ELF_MIN_ALIGN, 0u);
            for (auto &p : ph)
                if (p.p_type == PT_LOAD) {
                    // With mutated addresses this sum can wrap. The bounds check still has to give
                    // one of its two answers.
                    int b = elf_check_segment_bounds(plan.bias + p.p_vaddr, &p, TASK_SIZE_64);
                    EXPECT_TRUE(b == 0 || b == -EINVAL);
                }
        }
    }
    // Guards against an empty test: if nearly all mutants were refused early, the checks on
    // finished plans would hardly run.
    EXPECT_GT(accepted, 100);
}

} // namespace
