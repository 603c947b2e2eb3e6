// Host tests of the initial-stack builder over fake user memory.
#include <ovrel/elf.h>
#include <ovrel/mm_types.h>
#include <host/uaccess.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct fake_stack {
    // Has to hold the longest string under test, about ELF_MAX_ARG_STRLEN bytes, together with the
    // pointers and the vector below it.
    host_user_buffer mem{256 * 1024};
    unsigned long top() const { return (unsigned long)mem.data + mem.len; }
    // Lays the strings out as the exec core does (file name at the very
    // top, then environment and arguments below) and answers the info.
    elf_stack_info place(const std::vector<std::string> &argv, const std::vector<std::string> &envp,
                         unsigned long gap = 0)
    {
        unsigned long p = top();
        const char fn[] = "/bin/prog";
        p -= sizeof(fn);
        memcpy((void *)p, fn, sizeof(fn));
        elf_stack_info si{};
        si.execfn = p;
        size_t total = 0;
        for (auto &s : argv)
            total += s.size() + 1;
        for (auto &s : envp)
            total += s.size() + 1;
        // The strings are packed without padding, so this address can have any alignment. Bringing
        // the stack pointer to 16 bytes is left to the builder.
        p -= total;
        si.arg_start = p;
        unsigned long q = p;
        for (auto *list : {&argv, &envp})
            for (auto &s : *list) {
                memcpy((void *)q, s.c_str(), s.size() + 1);
                q += s.size() + 1;
            }
        // Starts as the bottom of the strings. elf_stack_prepare moves it down to the final stack
        // pointer, so a test that needs the string address has to save it first.
        si.p = p;
        si.gap = gap;
        si.argc = (int)argv.size();
        si.envc = (int)envp.size();
        for (int i = 0; i < 16; i++)
            si.random[i] = (u8)(0xa0 + i);
        // The values from here on differ from each other, so that two swapped vector entries show
        // up in a comparison.
        si.vdso_base = 0xffff0000;
        si.minsigstksz = 5120;
        si.hwcap = 0x1234;
        si.hwcap2 = 0x5678;
        si.phdr_addr = 0x400040;
        si.phnum = 6;
        si.entry = 0x400580;
        si.uid = 1;
        si.euid = 2;
        si.gid = 3;
        si.egid = 4;
        return si;
    }
};

unsigned long word(unsigned long addr) { return *(unsigned long *)addr; }

TEST(ElfStack, LayoutAndVector)
{
    fake_stack fs;
    elf_stack_info si = fs.place({"prog", "-x", ""}, {"A=1", "HOME=/"});
    // an empty string is still a string of one byte: allowed
    si.argc = 2;
    si.envc = 3;
    unsigned long strings = si.p;
    unsigned long saved[AT_VECTOR_SIZE];
    // Prepare has to come first: it fills the saved vector and settles the stack pointer, and the
    // write step then puts the count, pointers and vector there.
    ASSERT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), 0);
    ASSERT_EQ(elf_stack_write(&si, saved), 0);
    unsigned long sp = si.p;
    EXPECT_EQ(sp % 16, 0u);
    // without the random gap the platform string ends at p rounded down to 16
    unsigned long platform = (strings & ~15UL) - 8;
    EXPECT_STREQ((const char *)platform, "aarch64");
    EXPECT_EQ(word(sp), 2u);
    EXPECT_STREQ((const char *)word(sp + 8), "prog");
    EXPECT_STREQ((const char *)word(sp + 16), "-x");
    EXPECT_EQ(word(sp + 24), 0u);
    EXPECT_STREQ((const char *)word(sp + 32), "");
    EXPECT_STREQ((const char *)word(sp + 40), "A=1");
    EXPECT_STREQ((const char *)word(sp + 48), "HOME=/");
    EXPECT_EQ(word(sp + 56), 0u);
    EXPECT_EQ(si.arg_end, si.env_start);
    EXPECT_EQ(si.arg_end, strings + 8);
    EXPECT_EQ(si.env_end, strings + 8 + 1 + 4 + 7);

    struct {
        unsigned long type, val;
    } want[] = {
        {AT_SYSINFO_EHDR, 0xffff0000}, {AT_MINSIGSTKSZ, 5120}, {AT_HWCAP, 0x1234}, {AT_PAGESZ, 4096},
        {AT_CLKTCK, 100},      {AT_PHDR, 0x400040},   {AT_PHENT, 56},    {AT_PHNUM, 6},
        {AT_BASE, 0},          {AT_FLAGS, 0},         {AT_ENTRY, 0x400580}, {AT_UID, 1},
        {AT_EUID, 2},          {AT_GID, 3},           {AT_EGID, 4},      {AT_SECURE, 0},
        {AT_RANDOM, platform - 16}, {AT_HWCAP2, 0x5678}, {AT_EXECFN, si.execfn}, {AT_PLATFORM, platform},
        {AT_NULL, 0},
    };
    // The count, two argument pointers, a null, three environment pointers and a null take 8
    // words, so the vector starts at 64. Its entries are compared by position, which makes their
    // order part of the test.
    unsigned long av = sp + 64;
    ASSERT_EQ(si.n_auxv_words, 2 * (sizeof(want) / sizeof(want[0])));
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        EXPECT_EQ(word(av + 16 * i), want[i].type) << i;
        EXPECT_EQ(word(av + 16 * i + 8), want[i].val) << i;
        EXPECT_EQ(saved[2 * i], want[i].type);
    }
    // The array was not initialised by the test, so zeros here show that prepare clears the unused
    // tail.
    for (size_t i = si.n_auxv_words; i < AT_VECTOR_SIZE; i++)
        EXPECT_EQ(saved[i], 0u);
    // the vector ends below the random bytes, which hold what was given
    EXPECT_LE(av + si.n_auxv_words * 8, platform - 16);
    // Less than 16 bytes may lie between the vector and the random bytes, which leaves room for
    // alignment padding and nothing more.
    EXPECT_GT(av + si.n_auxv_words * 8 + 16, platform - 16);
    EXPECT_EQ(memcmp((void *)(platform - 16), si.random, 16), 0);
}

TEST(ElfStack, OptionalEntries)
{
    fake_stack fs;
    elf_stack_info si = fs.place({"a"}, {});
    si.have_execfd = true;
    si.execfd = 7;
    si.minsigstksz = 0;
    si.preserve_argv0 = true;
    si.secure = true;
    si.interp_base = 0xffffb000;
    unsigned long saved[AT_VECTOR_SIZE];
    ASSERT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), 0);
    unsigned long n = si.n_auxv_words;
    // Word 2 is the type of the second entry, which holds AT_MINSIGSTKSZ when the size is set.
    // With a size of 0 the slot stays and is marked as ignored, so the later entries keep their
    // places.
    EXPECT_EQ(saved[2], (unsigned long)AT_IGNORE);
    // The descriptor entry is put last, directly before the terminator, so the last four words are
    // its type and value and then the null pair.
    EXPECT_EQ(saved[n - 4], (unsigned long)AT_EXECFD);
    EXPECT_EQ(saved[n - 3], 7u);
    EXPECT_EQ(saved[n - 2], (unsigned long)AT_NULL);
    // Looks at the even words, which hold the types. An absent type gives all ones, which matches
    // none of the values expected below.
    auto value = [&](unsigned long type) {
        for (unsigned long i = 0; i < n; i += 2)
            if (saved[i] == type)
                return saved[i + 1];
        return ~0UL;
    };
    EXPECT_EQ(value(AT_FLAGS), 1u);
    EXPECT_EQ(value(AT_SECURE), 1u);
    EXPECT_EQ(value(AT_BASE), 0xffffb000u);
    EXPECT_EQ(value(AT_ENTRY), 0x400580u); // the program's, not the interpreter's
}

TEST(ElfStack, AlignedForEveryCount)
{
    // The count, the pointers and the two nulls take argc + envc + 3 words and the vector an even
    // number, so the total changes between odd and even with the counts. The builder has to adjust
    // the padding each time. The gaps 1 and 4095 add offsets that are not aligned themselves.
    for (int argc = 0; argc < 5; argc++)
        for (int envc = 0; envc < 5; envc++)
            for (unsigned long gap : {0UL, 1UL, 8UL, 4095UL}) {
                fake_stack fs;
                elf_stack_info si = fs.place(std::vector<std::string>(argc, "ab"),
                                             std::vector<std::string>(envc, "c=d"), gap);
                unsigned long strings = si.p;
                unsigned long saved[AT_VECTOR_SIZE];
                ASSERT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), 0);
                ASSERT_EQ(elf_stack_write(&si, saved), 0);
                EXPECT_EQ(si.p % 16, 0u) << argc << " " << envc << " " << gap;
                EXPECT_EQ(word(si.p), (unsigned long)argc);
                // the platform string sits below the gap
                EXPECT_LE(((strings - gap) & ~15UL), strings);
                EXPECT_STREQ((const char *)(((strings - gap) & ~15UL) - 8), "aarch64");
            }
}

TEST(ElfStack, BadStringsAndFaults)
{
    // an argument string longer than the limit
    fake_stack fs;
    // The limit counts the NUL, so this string is one byte too long. Prepare accepts it because
    // string lengths first matter when the write step walks them.
    std::string big(ELF_MAX_ARG_STRLEN, 'x');
    elf_stack_info si = fs.place({big}, {});
    unsigned long saved[AT_VECTOR_SIZE];
    ASSERT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), 0);
    EXPECT_EQ(elf_stack_write(&si, saved), -EINVAL);

    // just at the limit (NUL included) is fine
    fake_stack fs2;
    std::string edge(ELF_MAX_ARG_STRLEN - 1, 'y');
    si = fs2.place({edge}, {});
    ASSERT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), 0);
    EXPECT_EQ(elf_stack_write(&si, saved), 0);

    // no user memory under the strings
    fake_stack fs3;
    si = fs3.place({"a"}, {});
    // Leaves 8 bytes of mapped memory below p. The platform string and the random bytes need 24,
    // and prepare itself writes them, so it is the step that fails.
    si.p = (unsigned long)fs3.mem.data + 8;
    EXPECT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), -EFAULT);
    si = fs3.place({"a"}, {});
    ASSERT_EQ(elf_stack_prepare(&si, saved, AT_VECTOR_SIZE), 0);
    // Must follow prepare, because si.p is the address of the argument count only from then on.
    host_user_unmap((void *)si.p, 8); // the argc word
    EXPECT_EQ(elf_stack_write(&si, saved), -EFAULT);
    host_user_map((void *)si.p, 8);
}

} // namespace
