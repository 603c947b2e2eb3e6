// The CRC32-instruction routines against the table routines, on the CPU
// the image runs on; and the boot-time choice between them.
#include <ovrel/crc32.h>
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include <asm/cpufeature.h>

#define AARCH64_NOP 0xd503201fu

KTEST(crc32_instructions_match_tables)
{
    // With the capability the leading branch to the table routine has been
    // patched into a no-op; without it the branch stays.
    bool have = system_has_cap(ARM64_HAS_CRC32);
    pr_info("crc32: CRC32 instructions %s\n", have ? "in use" : "absent");
    KEXPECT((*(const u32 *)(void *)crc32_le == AARCH64_NOP) == have);
    KEXPECT((*(const u32 *)(void *)__crc32c_le == AARCH64_NOP) == have);
    KEXPECT((*(const u32 *)(void *)crc32_be == AARCH64_NOP) == have);

    static const u8 digits[] = "123456789";
    KEXPECT(~crc32_le(~0u, digits, 9) == 0xcbf43926u);
    KEXPECT(~__crc32c_le(~0u, digits, 9) == 0xe3069283u);
    KEXPECT(~crc32_be(~0u, digits, 9) == 0xfc891918u);

    u8 buf[200];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 151 + 7);
    int mismatches = 0;
    for (unsigned off = 0; off < 8; off++)
        for (unsigned len = 0; len <= 190; len++) {
            u32 seed = 0x9e3779b9u * (len + 1);
            mismatches += crc32_le(seed, buf + off, len) != crc32_le_base(seed, buf + off, len);
            mismatches += __crc32c_le(seed, buf + off, len) != __crc32c_le_base(seed, buf + off, len);
            mismatches += crc32_be(seed, buf + off, len) != crc32_be_base(seed, buf + off, len);
        }
    KEXPECT(mismatches == 0);
}
