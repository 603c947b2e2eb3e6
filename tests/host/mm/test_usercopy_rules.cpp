// The pure rules behind checked user copies and memory files: where an
// object lies against a downward-growing kernel stack, and which
// memfd_create flag words are accepted.
#include <gtest/gtest.h>
#include <ovrel/memfd.h>
#include <ovrel/usercopy.h>

namespace {

// a 16 KB stack at [LO, HI) whose live part starts at SP
constexpr unsigned long LO = 0x10000, HI = LO + 0x4000, SP = LO + 0x3000;

TEST(UsercopyStack, PositionsAgainstTheStack)
{
    struct {
        unsigned long obj, len;
        int want;
    } cases[] = {
        {LO - 64, 64, NOT_STACK},       // ends right below the stack
        {HI, 8, NOT_STACK},             // starts at its end
        {SP, 64, GOOD_STACK},           // live frame
        {HI - 64, 64, GOOD_STACK},      // up to the very top
        {SP - 16, 64, BAD_STACK},       // starts in the dead part
        {LO + 16, 32, BAD_STACK},       // wholly dead
        {LO - 8, 16, BAD_STACK},        // straddles the bottom
        {HI - 8, 16, BAD_STACK},        // straddles the top
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_stack_object_bounds(c.obj, c.len, LO, HI, SP), c.want) << std::hex << c.obj << "+" << c.len;
}

TEST(MemfdFlags, AcceptedWords)
{
    struct {
        unsigned flags;
        bool ok;
    } cases[] = {
        {0, true},
        {MFD_CLOEXEC | MFD_ALLOW_SEALING, true},
        {MFD_HUGETLB, true},
        {MFD_HUGETLB | (21u << MFD_HUGE_SHIFT), true}, // 2 MB pages
        {MFD_HUGETLB | (63u << MFD_HUGE_SHIFT), true},
        {0x8, false},                                   // unknown bit
        {MFD_CLOEXEC | (21u << MFD_HUGE_SHIFT), false}, // a size without huge pages
        {1u << 25, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(memfd_flags_valid(c.flags), c.ok) << std::hex << c.flags;
}

} // namespace
