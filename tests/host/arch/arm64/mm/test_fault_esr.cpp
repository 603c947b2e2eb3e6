// The syndrome decisions of the fault path: what a task may see of a fault,
// the first line of a kernel fault report, the merging of access and dirty
// bits, and tag handling of fault addresses.
#include <asm/esr.h>
#include <asm/fault.h>
#include <asm/pgtable.h>
#include <gtest/gtest.h>

namespace {

constexpr unsigned long ec(unsigned long c) { return c << ESR_ELx_EC_SHIFT; }

TEST(FaultEsr, SanitiseHidesKernelFaultDetails)
{
    struct {
        unsigned long addr, esr, want;
        bool unexpected;
    } cases[] = {
        // below the limit: untouched
        {0x1000, ec(0x24) | 0x1ff, ec(0x24) | 0x1ff, false},
        {FAULT_USER_LIMIT_64 - 1, ec(0x20) | 0xf, ec(0x20) | 0xf, false},
        // instruction abort: class and length only, status "translation"
        {FAULT_USER_LIMIT_64, ec(0x20) | ESR_ELx_IL | ESR_ELx_WNR | 0xf, ec(0x20) | ESR_ELx_IL | 0x4, false},
        // data abort: cache maintenance and write survive as well
        {0xffff000000001000, ec(0x24) | ESR_ELx_IL | ESR_ELx_ISV | ESR_ELx_CM | ESR_ELx_WNR | ESR_ELx_S1PTW | 0xd,
         ec(0x24) | ESR_ELx_IL | ESR_ELx_CM | ESR_ELx_WNR | 0x4, false},
        // any other class is not expected here
        {0xffff000000001000, ec(0x25) | 0x4, 0, true},
        {0xffff000000001000, ec(0x15), 0, true},
    };
    for (const auto &c : cases) {
        bool unexpected = !c.unexpected;
        EXPECT_EQ(fault_sanitise_esr(c.addr, c.esr, FAULT_USER_LIMIT_64, &unexpected), c.want) << std::hex << c.esr;
        EXPECT_EQ(unexpected, c.unexpected);
    }
    // a 32-bit task's limit is lower
    bool unexpected;
    EXPECT_EQ(fault_sanitise_esr(0xfffff000, ec(0x24) | 0x7, FAULT_USER_LIMIT_32, &unexpected), ec(0x24) | 0x4);
    EXPECT_EQ(fault_sanitise_esr(0xffffefff, ec(0x24) | 0x7, FAULT_USER_LIMIT_32, &unexpected), ec(0x24) | 0x7);
}

TEST(FaultEsr, KernelFaultMessage)
{
    struct {
        unsigned long addr, esr;
        const char *want;
    } cases[] = {
        {0, ec(0x25) | 0x4, "NULL pointer dereference"},
        {4095, ec(0x25) | 0x5, "NULL pointer dereference"},
        {4096, ec(0x25) | 0x4, "paging request"},
        {0xffff800000000000, ec(0x25) | ESR_ELx_WNR | 0xf, "write to read-only memory"},
        {0xffff800000000000, ec(0x21) | 0xf, "execute from non-executable memory"},
        {0xffff800000000000, ec(0x25) | 0xd, "read from unreadable memory"},
        // a permission fault at a low address is still a permission fault
        {8, ec(0x25) | 0xe, "read from unreadable memory"},
        // from user level the permission wording does not apply
        {0xffff800000000000, ec(0x24) | 0xf, "paging request"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(kernel_fault_message(c.addr, c.esr), c.want) << std::hex << c.addr << " " << c.esr;
}

TEST(FaultEsr, AccessFlagMergeIsUnionOfPermissions)
{
    const u64 frame = 0x40001000UL | PTE_VALID | PTE_TYPE_PAGE | PTE_USER;
    struct {
        u64 old, entry, want;
    } cases[] = {
        // read-only stays read-only only when both are
        {frame | PTE_RDONLY, frame | PTE_RDONLY | PTE_AF, frame | PTE_RDONLY | PTE_AF},
        {frame | PTE_RDONLY, frame | PTE_AF | PTE_WRITE | PTE_DIRTY, frame | PTE_AF | PTE_WRITE | PTE_DIRTY},
        // bits the hardware set meanwhile are kept
        {frame | PTE_AF | PTE_WRITE, frame | PTE_RDONLY, frame | PTE_AF | PTE_WRITE},
        // nothing but the four permission bits comes from the new entry
        {frame, (frame ^ 0xfff000UL) | PTE_UXN | PTE_AF, frame | PTE_AF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pte_merge_access_flags(c.old, c.entry), c.want) << std::hex << c.old << " " << c.entry;
}

TEST(FaultEsr, TagHandling)
{
    EXPECT_EQ(fault_untag(0x5a00000012345678UL), 0x12345678UL);
    EXPECT_EQ(fault_untag(0x00ff800000001000UL), 0xffff800000001000UL);
    // tag check faults keep bits 56-59 of the reported address only
    EXPECT_EQ(fault_tag_check_addr(0xf300000012345678UL), 0x0300000012345678UL);
    EXPECT_EQ(fault_tag_check_addr(0x0a80000000001000UL), 0xfa80000000001000UL);
}

} // namespace
