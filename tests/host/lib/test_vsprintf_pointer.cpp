// The "%p" extensions: data formats, network addresses, times, flags and
// pointer hashing.
#include <ovrel/sprintf.h>
#include <ovrel/ioport.h>
#include <ovrel/time.h>
#include <ovrel/err.h>
#include <ovrel/mm_types.h>
#include <ovrel/preempt.h>
#include <host/support.h>
#include <host/text.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string>

#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-extra-args"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"

namespace {
// Formats into a 256-byte buffer and returns the text for the tests to compare. vsnprintf reports
// the length the whole text needs, so comparing it with strlen also catches text cut at 255
// characters or ended early by a stray zero byte. A mismatch names the format and lets the test go
// on.
std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    EXPECT_EQ(n, (int)strlen(buf)) << f;
    return buf;
}
// Passes the caller's format and arguments through "%pV" between angle brackets. The va_format
// holds a pointer to ap, so va_end may run only after fmt has returned.
std::string nested(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    va_format vaf = {f, &ap};
    std::string r = fmt("<%pV>", &vaf);
    va_end(ap);
    return r;
}
} // namespace

// Runs first: the key is not filled until a test fills it.
TEST(PointerHash, BeforeAndAfterTheKey)
{
    int x;
    unsigned long h;
    // The placeholder is 16 characters, as wide as a printed pointer, so the width of 10 on the
    // next line adds no padding.
    EXPECT_EQ(fmt("%p", &x), "(____ptrval____)");
    EXPECT_EQ(fmt("%10p|", &x), "(____ptrval____)|");
    EXPECT_EQ(ptr_to_hashval(&x, &h), -16);
    // NULL and error pointers are printed as they are, even before there is a key: -22 is
    // 0xffffffffffffffea in 64 bits.
    EXPECT_EQ(fmt("%p", nullptr), "0000000000000000");
    EXPECT_EQ(fmt("%p", ERR_PTR(-22)), "ffffffffffffffea");

    const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    fill_ptr_key(key);
    std::string a = fmt("%p", &x), b = fmt("%p", &x);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 16u);
    // The hash has 32 bits, so the upper eight of the sixteen digits are zero.
    EXPECT_EQ(a.substr(0, 8), "00000000");
    EXPECT_NE(a, fmt("%p", (char *)&x + 1));
    ASSERT_EQ(ptr_to_hashval(&x, &h), 0);
    char want[32];
    host_snprintf(want, sizeof(want), "%016lx", h);
    EXPECT_EQ(a, want);
    EXPECT_EQ(fmt("%px", (void *)0x1234), "0000000000001234");
    // An explicit width replaces the default of 16 zero-filled digits.
    EXPECT_EQ(fmt("%8px|", (void *)0x1234), "    1234|");
    // an unknown extension prints the hashed pointer too
    EXPECT_EQ(fmt("%pZ", &x), a);
}

TEST(PointerHash, RestrictedPointers)
{
    void *p = (void *)0xffff000012345678UL;
    kptr_restrict = 2;
    EXPECT_EQ(fmt("%pK", p), "0000000000000000");
    kptr_restrict = 1;
    host_set_kptr_access(1);
    EXPECT_EQ(fmt("%pK", p), "ffff000012345678");
    // Hard interrupt, NMI and softirq service refuse even an allowed task;
    // merely disabling bottom halves does not.
    struct {
        // Amount added to the preempt count. The last row adds two softirq units, which leaves the
        // lowest softirq bit clear; that bit stands for softirq service, so the address is still
        // printed.
        int count;
        const char *want;
    } contexts[] = {
        {(int)HARDIRQ_OFFSET, "        pK-error"}, // as wide as a pointer
        {(int)NMI_OFFSET, "        pK-error"},
        {(int)SOFTIRQ_OFFSET, "        pK-error"},
        {2 * (int)SOFTIRQ_OFFSET, "ffff000012345678"},
    };
    for (auto &c : contexts) {
        // This changes the live count, so the same amount must come off again before the next row.
        // EXPECT rather than ASSERT makes sure that a mismatch still reaches the subtraction.
        __preempt_count_add(c.count);
        EXPECT_EQ(fmt("%pK", p), c.want) << std::hex << c.count;
        __preempt_count_sub(c.count);
    }
    __preempt_count_add(HARDIRQ_OFFSET);
    EXPECT_EQ(fmt("%-10pK|", p), "pK-error  |"); // the caller's width wins
    __preempt_count_sub(HARDIRQ_OFFSET);
    host_set_kptr_access(0);
    EXPECT_EQ(fmt("%pK", p), "0000000000000000");
    // Without restriction "%pK" prints like "%p". This holds with or without a key, as both sides
    // then give the hash or both the placeholder.
    kptr_restrict = 0;
    EXPECT_EQ(fmt("%pK", p), fmt("%p", p));
}

TEST(PointerFormats, DataFormats)
{
    u8 bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = (u8)(i + 1);
    EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 03");
    EXPECT_EQ(fmt("%*phN", 3, bytes), "010203");
    EXPECT_EQ(fmt("%*phC|%*phD", 2, bytes, 2, bytes), "01:02|01-02");
    EXPECT_EQ(fmt("%ph", bytes), "01");
    EXPECT_EQ(fmt("[%*ph]", 0, bytes), "[]");
    // Output stops at 64 bytes whatever the width: 64 pairs of digits and 63 separators make 191
    // characters.
    EXPECT_EQ(fmt("%*ph", 100, bytes).size(), 64u * 3 - 1);

    // Each byte equals its position, so the output shows the byte order: the "l" forms reverse the
    // first three fields (4, 2 and 2 bytes) and keep the last eight bytes in order.
    u8 uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = (u8)i;
    EXPECT_EQ(fmt("%pUb", uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pUl", uuid), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pUL", uuid), "03020100-0504-0706-0809-0A0B0C0D0E0F");

    // Bits 0, 1, 2, 5, 7 and 8 add up to 0x1a7. The width counts bits, so 16 gives four hex digits
    // with a leading zero.
    unsigned long bits[1] = {(1UL << 0) | (1UL << 1) | (1UL << 2) | (1UL << 5) | (1UL << 7) | (1UL << 8)};
    EXPECT_EQ(fmt("%*pbl", 16, bits), "0-2,5,7-8");
    EXPECT_EQ(fmt("%*pb", 16, bits), "01a7");
    // Bits 0 to 64 and bit 66 are set, so the first run crosses into the second word. In hex, 68
    // bits are two full 32-bit groups and a top group of 4 bits, which takes one digit.
    unsigned long wide[2] = {~0UL, 0x5UL};
    EXPECT_EQ(fmt("%*pb", 68, wide), "5,ffffffff,ffffffff");
    EXPECT_EQ(fmt("%*pbl", 68, wide), "0-64,66");
    EXPECT_EQ(fmt("[%*pbl]", 0, wide), "[]");

    resource io = {0x3f8, 0x3ff, nullptr, IORESOURCE_IO};
    resource mem = {0x8000000000, 0x80ffffffff, nullptr,
                    IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH};
    resource irq = {5, 5, nullptr, IORESOURCE_IRQ};
    resource raw = {0x10000000, 0x1000ffff, nullptr, IORESOURCE_MEM};
    EXPECT_EQ(fmt("%pR", &io), "[io  0x03f8-0x03ff]");
    EXPECT_EQ(fmt("%pR", &mem), "[mem 0x8000000000-0x80ffffffff 64bit pref]");
    EXPECT_EQ(fmt("%pR", &irq), "[irq 5]");
    EXPECT_EQ(fmt("%pr", &raw), "[mem 0x10000000-0x1000ffff flags 0x200]");

    // The lowest byte comes first: 0x41, 0x42, 0x32, 0x34 are A, B, 2, 4. Bit 31, set below,
    // selects big-endian; it is kept out of the characters but stays in the hex value, where 0x34
    // becomes 0xb4.
    u32 cc = 0x34324241;
    EXPECT_EQ(fmt("%p4cc", &cc), "AB24 little-endian (0x34324241)");
    u32 cc_be = 0x34324241 | (1u << 31);
    EXPECT_EQ(fmt("%p4cc", &cc_be), "AB24 big-endian (0xb4324241)");
    EXPECT_EQ(fmt("%p4x", &cc), "(%p4?)");
    phys_addr_t pa = 0x1234;
    EXPECT_EQ(fmt("%pa", &pa), "0x0000000000001234");
    u64 feat = 0xabc;
    EXPECT_EQ(fmt("%pNF", &feat), "0x0000000000000abc");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-12)), "-ENOMEM");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-41)), "-41");
    EXPECT_EQ(fmt("%pks", "hello"), "hello");
    EXPECT_EQ(fmt("%pkx", "hello"), "(einval)");
    EXPECT_EQ(fmt("%pA", "x"), "(%pA?)");
    // The offset into the symbol is followed by its size. For "%pB" below, the lookup uses the
    // address minus one: 0xfff is the last of the 0x80 bytes from 0xf80, while the printed offset
    // is still that of 0x1000.
    EXPECT_EQ(fmt("%pS", (void *)0x1000), "sym_1000+0x0/0x10");
    EXPECT_EQ(fmt("%ps", (void *)0x1000), "sym_1000");
    // a return address at the start of a function belongs to the caller
    EXPECT_EQ(fmt("%pB", (void *)0x1000), "sym_f80+0x80/0x80");
    EXPECT_EQ(nested("%d-%s", 5, "x"), "<5-x>");
    EXPECT_EQ(fmt("%*pE", 3, "a\nb"), "a\\nb");
    EXPECT_EQ(fmt("%*pEh", 3, "a\nb"), "\\x61\\x0a\\x62");
    // bad object pointers are never read
    EXPECT_EQ(fmt("%pUb", nullptr), "(null)");
    EXPECT_EQ(fmt("%pR", (void *)8), "(efault)");
    EXPECT_EQ(fmt("%*ph", 4, ERR_PTR(-5)), "(efault)");
    // the whole alphanumeric suffix belongs to the extension
    u8 v4[4] = {10, 0, 0, 1};
    EXPECT_EQ(fmt("%pI4:", v4), "10.0.0.1:");
    EXPECT_EQ(fmt("%pI4xyz!", v4), "10.0.0.1!");
}

TEST(PointerFormats, Ipv6CompressedMatchesInetNtop)
{
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; n++) {
        u8 a[16];
        for (int g = 0; g < 8; g++) {
            // mostly zero groups, so that runs of every length occur
            u16 w = (rng() % 3) ? 0 : (u16)(rng() % 4 ? rng() : rng() % 16);
            a[2 * g] = (u8)(w >> 8);
            a[2 * g + 1] = (u8)w;
        }
        // Random groups would hardly ever form this prefix, so every fiftieth address is given it.
        if (n % 50 == 0) { // IPv4-mapped
            memset(a, 0, 10);
            a[10] = a[11] = 0xff;
        }
        // the host prints ISATAP and compatible forms differently: compare plain ones
        bool isatap = (a[8] | 2) == 2 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
        bool mapped = !memcmp(a, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
        static const u8 z[12] = {};
        // Twelve leading zero bytes also cover "::" and "::1", which are therefore skipped here;
        // NetworkAddresses checks "::1".
        bool compat = !memcmp(a, z, 12);
        if (isatap || (compat && !mapped))
            continue;
        char host[64];
        ASSERT_NE(inet_ntop(AF_INET6, a, host, sizeof(host)), nullptr);
        ASSERT_EQ(fmt("%pI6c", a), host);
    }
}

TEST(PointerFormats, NetworkAddresses)
{
    u8 v4[4] = {192, 168, 1, 10};
    EXPECT_EQ(fmt("%pI4", v4), "192.168.1.10");
    EXPECT_EQ(fmt("%pi4", v4), "192.168.001.010");
    u32 host_order = 0xc0a8010a;
    EXPECT_EQ(fmt("%pI4h", &host_order), "192.168.1.10");
    // There are two runs of two zero groups; of equal runs the first is shortened.
    u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(fmt("%pI6c", v6), "2001:db8::1:0:0:1");
    EXPECT_EQ(fmt("%pI6", v6), "2001:0db8:0000:0000:0001:0000:0000:0001");
    EXPECT_EQ(fmt("%pi6", v6), "20010db8000000000001000000000001");
    u8 lo[16] = {};
    lo[15] = 1;
    EXPECT_EQ(fmt("%pI6c", lo), "::1");
    u8 isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 0, 0, 1};
    EXPECT_EQ(fmt("%pI6c", isatap), "fe80::5efe:10.0.0.1");
    // A lone zero group is not shortened to "::".
    u8 single[16] = {0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0};
    EXPECT_EQ(fmt("%pI6c", single), "1:0:2:0:3:0:4:0");

    // Laid out like sockaddr_in6, with Linux's family number 10. Port and flow are in network
    // order, the scope in host order; 0x12345 prints as 74565.
    struct {
        u16 family, port;
        u32 flowinfo;
        u8 addr[16];
        u32 scope;
    } sa6 = {10, htons(80), htonl(0x12345), {0xfe, 0x80}, 3};
    sa6.addr[15] = 1;
    EXPECT_EQ(fmt("%pISpc", &sa6), "[fe80::1]:80");
    EXPECT_EQ(fmt("%pISpfsc", &sa6), "[fe80::1]:80/74565%3");
    EXPECT_EQ(fmt("%pIS", &sa6), "fe80:0000:0000:0000:0000:0000:0000:0001");
    struct {
        u16 family, port;
        u8 addr[4];
        u8 zero[8];
    } sa4 = {2, htons(53), {10, 0, 0, 1}, {}};
    EXPECT_EQ(fmt("%pISp", &sa4), "10.0.0.1:53");
    sa4.family = 1;
    EXPECT_EQ(fmt("%pISp", &sa4), "(einval)");
    EXPECT_EQ(fmt("%pI5", v4), "(%pI?)");

    // The caller's width also pads the port, flow and scope inside the
    // address text; a wide one is cut to the local text, never written past it.
    sa4.family = 2;
    // The port is padded to 40 as well, but the local text ends after 22 characters: 9 for the
    // address and colon, then 13 blanks, so the digits 53 are cut off. The outer padding adds the
    // other 18.
    EXPECT_EQ(fmt("%40pISp|", &sa4), std::string(18, ' ') + "10.0.0.1:" + std::string(13, ' ') + "|");
    EXPECT_EQ(fmt("%.40pISp|", &sa4), "10.0.0.1:0000000000000|");
    std::string wide = fmt("%200pISpfsc|", &sa6);
    EXPECT_EQ(wide.size(), 201u);
    EXPECT_NE(wide.find("[fe80::1]:   "), std::string::npos);
    EXPECT_EQ(fmt("%pi5", v4), "(%pi?)");

    u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(fmt("%pM", mac), "00:11:22:33:44:55");
    EXPECT_EQ(fmt("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(fmt("%pmR", mac), "554433221100");
    EXPECT_EQ(fmt("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(fmt("[%20pM]", mac), "[   00:11:22:33:44:55]");
}

TEST(PointerFormats, TimesAndFlags)
{
    // The month counts from zero and the year from 1900; the "r" form below prints both raw, as 00
    // and 0124.
    calendar_time t = {5, 4, 3, 2, 0, 124};
    EXPECT_EQ(fmt("%ptR", &t), "2024-01-02T03:04:05");
    EXPECT_EQ(fmt("%ptRd", &t), "2024-01-02");
    EXPECT_EQ(fmt("%ptRts", &t), "03:04:05");
    EXPECT_EQ(fmt("%ptRs", &t), "2024-01-02 03:04:05");
    EXPECT_EQ(fmt("%ptRr", &t), "0124-00-02T03:04:05");
    time64_t secs = 86400 + 3661;
    EXPECT_EQ(fmt("%ptT", &secs), "1970-01-02T01:01:01");
    EXPECT_EQ(fmt("%ptX", &secs), "(%pt?)");

    unsigned int gfp = 0xcc0;
    EXPECT_EQ(fmt("%pGg", &gfp), "GFP_KERNEL");
    gfp = 0;
    EXPECT_EQ(fmt("[%pGg]", &gfp), "[]");
    unsigned long vm = 0x3;
    EXPECT_EQ(fmt("%pGv", &vm), "read|write");
    // Bit 34 has no name, so what remains after the named bits is printed in hex.
    vm = 0x400000001;
    EXPECT_EQ(fmt("%pGv", &vm), "read|0x400000000");
    EXPECT_EQ(fmt("%pGx", &vm), "(%pG?)");
    EXPECT_EQ(fmt("%pOx", &vm), "(%pO?)");
    EXPECT_EQ(fmt("%pfx", &vm), "(%pf?)");
}

// "%pGp" reads a page record: the whole flags word in hex, the names of the
// set page flags, then node, zone and last CPU/pid from the high bits. Bits
// between the names and the fields (the LRU generation) show only in the hex.
TEST(PointerObjects, PageFlags)
{
    // In the second case the digits 0x60 in the middle of the word are the generation value 3 at
    // bit 37, which has no name in the text. Above it lie the CPU/pid value from bit 42, the zone
    // from bit 58 and the node from bit 60.
    struct {
        unsigned long flags;
        const char *want;
    } cases[] = {
        {(1UL << PG_locked) | (1UL << PG_dirty) | (2UL << NODES_PGSHIFT) | (1UL << ZONES_PGSHIFT),
         "0x2400000000000009(locked|dirty|node=2|zone=1|lastcpupid=0x0)"},
        {(1UL << PG_head) | (1UL << PG_waiters) | (1UL << PG_arch_2) | (3UL << LRU_GEN_PGSHIFT) |
             (0xabcdUL << LAST_CPUPID_PGSHIFT) | (15UL << NODES_PGSHIFT) | (3UL << ZONES_PGSHIFT),
         "0xfeaf346000810080(waiters|head|arch_2|node=15|zone=3|lastcpupid=0xabcd)"},
        {0, "0x0(node=0|zone=0|lastcpupid=0x0)"},
    };
    for (auto &c : cases) {
        page pg{};
        pg.flags = c.flags;
        // The format sees just an address, so this line and the next agree only while flags is the
        // first member of page.
        EXPECT_EQ(fmt("%pGp", &pg.flags), c.want);
        EXPECT_EQ(fmt("%pGp", &pg), c.want);
    }
    // a short buffer still reports the whole length
    page pg{};
    pg.flags = 1UL << PG_lru;
    // fmt does not suit this case, as it demands that the returned length match the stored text.
    // Seven characters fit before the terminator.
    char small[8];
    EXPECT_EQ(snprintf(small, sizeof(small), "%pGp", &pg), (int)strlen("0x10(lru|node=0|zone=0|lastcpupid=0x0)"));
    EXPECT_STREQ(small, "0x10(lr");
    EXPECT_EQ(fmt("%pGp", nullptr), "(null)");
}
