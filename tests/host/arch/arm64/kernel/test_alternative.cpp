// Alternative patching over hand-built tables: which sites are rewritten,
// how branches and ADRP are re-aimed, the cache maintenance of kernel text,
// the two kernel passes and the vDSO's section lookup.
#include "fake_cpu.h"
#include <asm/alternative.h>
#include <asm/insn.h>
#include <gtest/gtest.h>
#include <host/support.h>
#include <cstring>
#include <vector>

namespace {

// The kernel-only layer, recorded.
alt_region kernel_table;
const void *vdso_image;
std::vector<std::pair<unsigned long, unsigned long>> cleaned; // (start, end)
int syncs, icache_invals;

// Code-like memory: sites, replacements and a far target, 4 KB apart so
// that ADRP has pages to cross.
alignas(4096) u32 text[4][1024];
alt_instr table[8];

void set_rel(s32 *field, const void *target)
{
    *field = (s32)((const char *)target - (const char *)field);
}

void fill(alt_instr *a, u32 *orig, int orig_n, const void *repl, int repl_n, u16 cap_word)
{
    set_rel(&a->orig_rel, orig);
    set_rel(&a->repl_rel, repl);
    a->cap_word = cap_word;
    a->orig_size = (u8)(orig_n * 4);
    a->repl_size = (u8)(repl_n * 4);
}

void set_cap(unsigned long *map, unsigned n) { map[n / 64] |= 1UL << (n % 64); }

struct alternative : testing::Test {
    void SetUp() override
    {
        fake_reset();
        memset(text, 0, sizeof(text));
        memset(table, 0, sizeof(table));
        kernel_table = {table, table};
        vdso_image = nullptr;
        cleaned.clear();
        syncs = icache_invals = 0;
        for (int i = 0; i < 16; i++)
            text[0][i] = aarch64_insn_gen_nop();
    }
    void TearDown() override { host_log_take(); }
    unsigned long all[2] = {~0UL, (1UL << (ARM64_NCAPS - 64)) - 1};
};

} // namespace

void alt_kernel_region(struct alt_region *region) { *region = kernel_table; }
const void *alt_vdso_image(void) { return vdso_image; }
void alt_clean_inval_poc(unsigned long start, unsigned long end, unsigned long line)
{
    cleaned.push_back({start, end});
}
void alt_sync_text(bool icache_needs_inval)
{
    syncs++;
    icache_invals += icache_needs_inval;
}

// Only set capabilities inside the pass's mask are patched; unknown numbers
// never are.
TEST_F(alternative, patches_exactly_the_selected_set_capabilities)
{
    static const u32 repl[3] = {0xd2800020, 0xd2800040, 0xd2800060}; // mov x0, #1 / #2 / #3
    fill(&table[0], &text[0][0], 1, &repl[0], 1, ARM64_HAS_LSE_ATOMICS); // set, in mask
    fill(&table[1], &text[0][1], 1, &repl[1], 1, ARM64_HAS_PAN);         // not set
    fill(&table[2], &text[0][2], 1, &repl[2], 1, 0x7000);                // unknown number
    set_cap(system_cpucaps, ARM64_HAS_LSE_ATOMICS);
    alt_region r = {table, table + 3};

    __apply_alternatives(&r, true, all);
    EXPECT_EQ(text[0][0], repl[0]);
    EXPECT_EQ(text[0][1], aarch64_insn_gen_nop());
    EXPECT_EQ(text[0][2], aarch64_insn_gen_nop());
    // modules get no cache maintenance here and do not count as applied
    EXPECT_TRUE(cleaned.empty());
    EXPECT_EQ(syncs, 0);
    EXPECT_FALSE(alternative_is_applied(ARM64_HAS_LSE_ATOMICS));

    unsigned long none[2] = {0, 0};
    text[0][0] = aarch64_insn_gen_nop();
    __apply_alternatives(&r, false, none);
    EXPECT_EQ(text[0][0], aarch64_insn_gen_nop());
}

// A branch inside the replacement moves with it; one that leaves it is
// re-aimed from the site; ADRP keeps naming the same page.
TEST_F(alternative, branches_and_adrp_are_fixed_up)
{
    u32 *orig = &text[0][4];
    u32 *repl = &text[2][8];
    u32 *far = &text[3][100];

    repl[0] = aarch64_insn_gen_branch_imm((unsigned long)&repl[0], (unsigned long)&repl[3], AARCH64_INSN_BRANCH_NOLINK);
    repl[1] = aarch64_insn_gen_branch_imm((unsigned long)&repl[1], (unsigned long)far, AARCH64_INSN_BRANCH_LINK);
    repl[2] = aarch64_insn_gen_adr((unsigned long)&repl[2], (unsigned long)far, AARCH64_INSN_REG_0, AARCH64_INSN_ADR_TYPE_ADRP);
    fill(&table[0], orig, 3, repl, 3, ARM64_ALWAYS_BOOT);
    set_cap(system_cpucaps, ARM64_ALWAYS_BOOT);
    alt_region r = {table, table + 1};

    __apply_alternatives(&r, false, all);
    EXPECT_EQ(orig[0], repl[0]); // to the end of the replacement: unchanged
    EXPECT_TRUE(aarch64_insn_is_bl(orig[1]));
    EXPECT_EQ((unsigned long)&orig[1] + aarch64_get_branch_offset(orig[1]), (unsigned long)far);
    EXPECT_EQ(((unsigned long)&orig[2] & ~0xfffUL) + aarch64_insn_adrp_get_offset(orig[2]),
              (unsigned long)far & ~0xfffUL);
    EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, orig[2]), 0u);
}

// Kernel text: every site is cleaned from its line-aligned start (at least
// one line), then one synchronisation, with the I-cache invalidation only
// when the caches need it.
TEST_F(alternative, kernel_text_cache_maintenance)
{
    static const u32 repl[2] = {0xd2800020, 0xd2800040};
    fill(&table[0], &text[0][1], 1, &repl[0], 1, ARM64_HAS_CRC32);
    fill(&table[1], &text[1][17], 1, &repl[1], 1, ARM64_HAS_CRC32);
    set_cap(system_cpucaps, ARM64_HAS_CRC32);
    alt_region r = {table, table + 2};

    __apply_alternatives(&r, false, all);
    ASSERT_EQ(cleaned.size(), 2u);
    // the fake CPUs have no sanitised CTR_EL0 here: DminLine 0 means 4-byte lines
    EXPECT_EQ(cleaned[0].first, (unsigned long)&text[0][1]);
    EXPECT_EQ(cleaned[0].second, (unsigned long)&text[0][2]);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(icache_invals, 1);

    set_cap(system_cpucaps, ARM64_HAS_CACHE_DIC);
    __apply_alternatives(&r, false, all);
    EXPECT_EQ(icache_invals, 1);
}

TEST_F(alternative, callbacks_get_the_site_and_its_length)
{
    fill(&table[0], &text[0][0], 3, (const void *)alt_cb_patch_nops, 0, ARM64_HAS_SB | ALT_CB_FLAG);
    text[0][0] = text[0][1] = text[0][2] = 0xd2800020;
    text[0][3] = 0xd2800020;
    set_cap(system_cpucaps, ARM64_HAS_SB);
    alt_region r = {table, table + 1};

    __apply_alternatives(&r, true, all);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(text[0][i], aarch64_insn_gen_nop()) << i;
    EXPECT_EQ(text[0][3], 0xd2800020u);
}

using alternative_death = alternative;

// Table corruption stops the boot: a callback with a replacement length, a
// length mismatch, a literal load in a replacement.
TEST_F(alternative_death, broken_records_are_fatal)
{
    static const u32 repl[2] = {0xd2800020, 0x58000040}; // mov; ldr x0, <literal>
    set_cap(system_cpucaps, ARM64_HAS_SB);
    alt_region r = {table, table + 1};

    fill(&table[0], &text[0][0], 1, (const void *)alt_cb_patch_nops, 1, ARM64_HAS_SB | ALT_CB_FLAG);
    EXPECT_DEATH(__apply_alternatives(&r, true, all), "");
    fill(&table[0], &text[0][0], 1, repl, 2, ARM64_HAS_SB);
    EXPECT_DEATH(__apply_alternatives(&r, true, all), "");
    fill(&table[0], &text[0][0], 1, &repl[1], 1, ARM64_HAS_SB);
    EXPECT_DEATH(__apply_alternatives(&r, true, all), "");
}

// The two kernel passes: boot capabilities first, then everything else;
// afterwards exactly the set capabilities count as applied.
TEST_F(alternative, boot_and_system_passes)
{
    static const u32 repl[2] = {0xd2800020, 0xd2800040};
    fill(&table[0], &text[0][0], 1, &repl[0], 1, ARM64_HAS_ADDRESS_AUTH); // boot scope
    fill(&table[1], &text[0][1], 1, &repl[1], 1, ARM64_HAS_LSE_ATOMICS);  // system scope
    kernel_table = {table, table + 2};
    set_cap(system_cpucaps, ARM64_ALWAYS_BOOT);
    set_cap(boot_cpucaps, ARM64_ALWAYS_BOOT);
    set_cap(system_cpucaps, ARM64_HAS_ADDRESS_AUTH);
    set_cap(boot_cpucaps, ARM64_HAS_ADDRESS_AUTH);
    set_cap(system_cpucaps, ARM64_HAS_LSE_ATOMICS);

    apply_boot_alternatives();
    EXPECT_EQ(text[0][0], repl[0]);
    EXPECT_EQ(text[0][1], aarch64_insn_gen_nop());
    EXPECT_TRUE(alternative_is_applied(ARM64_HAS_ADDRESS_AUTH));
    EXPECT_FALSE(alternative_is_applied(ARM64_ALWAYS_SYSTEM));

    set_cap(system_cpucaps, ARM64_ALWAYS_SYSTEM);
    apply_alternatives_all();
    EXPECT_EQ(text[0][1], repl[1]);
    EXPECT_TRUE(host_log_take().find("alternatives: applying system-wide alternatives") != std::string::npos);
    for (unsigned n = 0; n < ARM64_NCAPS; n++)
        EXPECT_EQ(alternative_is_applied(n), system_has_cap(n)) << n;

    int warnings = host_warnings();
    EXPECT_FALSE(alternative_is_applied(ARM64_NCAPS));
    EXPECT_EQ(host_warnings(), warnings + 1);
}

// The vDSO's table is found by name among its ELF section headers.
TEST_F(alternative, vdso_section_by_name)
{
    static const u32 repl = 0xd2800020;
    struct image {
        u8 ehdr[64];
        char strtab[32];
        alt_instr alts[1];
        alignas(8) u8 shdrs[3][64];
    };
    static image img;
    memset(&img, 0, sizeof(img));
    auto put16 = [](u8 *p, u16 v) { memcpy(p, &v, 2); };
    auto put32 = [](u8 *p, u32 v) { memcpy(p, &v, 4); };
    auto put64 = [](u8 *p, u64 v) { memcpy(p, &v, 8); };
    memcpy(img.ehdr, "\x7f" "ELF", 4);
    put64(img.ehdr + 40, offsetof(image, shdrs)); // e_shoff
    put16(img.ehdr + 60, 3);                      // e_shnum
    put16(img.ehdr + 62, 1);                      // e_shstrndx
    memcpy(img.strtab, "\0.shstrtab\0.altinstructions", 27);
    put32(img.shdrs[1] + 0, 1);
    put64(img.shdrs[1] + 24, offsetof(image, strtab));
    put32(img.shdrs[2] + 0, 11);
    put64(img.shdrs[2] + 24, offsetof(image, alts));
    put64(img.shdrs[2] + 32, sizeof(alt_instr));
    fill(&img.alts[0], &text[0][5], 1, &repl, 1, ARM64_HAS_CRC32);
    set_cap(system_cpucaps, ARM64_HAS_CRC32);

    vdso_image = &img;
    apply_alternatives_vdso();
    EXPECT_EQ(text[0][5], repl);

    alt_region r;
    memcpy(img.strtab, "\0.shstrtab\0.altinstructionz", 27);
    EXPECT_FALSE(alt_find_elf_section(&img, &r));
}
