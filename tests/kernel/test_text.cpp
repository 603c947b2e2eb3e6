// In-kernel cases of scanning, binary printf, sequence buffers and the text
// encodings: the argument lists here are the AArch64 ones.
#include <ovrel/ktest.h>
#include <ovrel/base64.h>
#include <ovrel/mm.h>
#include <ovrel/preempt.h>
#include <ovrel/seq_buf.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/uuid.h>

KTEST(text_sscanf)
{
    int a = 0, b = 0;
    unsigned char hh = 0;
    long long ll = 0;
    char s[8] = {}, t[8] = {};
    unsigned maj = 0, min = 0, off = 0;
    char c;

    KEXPECT(sscanf("12 abc", "%d %s", &a, s) == 2 && a == 12 && !strcmp(s, "abc"));
    // `%i` takes its base from the prefix, so 0x1f reads as 31. 300 does not fit the unsigned char
    // behind `%hhu` and keeps its low eight bits: 300 - 256 = 44.
    KEXPECT(sscanf("0x1f -9000000000 300", "%i %lld %hhu", &b, &ll, &hh) == 3);
    KEXPECT(b == 31 && ll == -9000000000LL && hh == 44);
    KEXPECT(sscanf("00:0a", "%2[^:]:%2[^:]", s, t) == 2 && !strcmp(t, "0a"));
    // `%u` refuses the minus sign here, so nothing is converted.
    KEXPECT(sscanf("-5", "%u", &maj) == 0);
    // The trailing `%c` finds no input left, so the count stays at 2; a count of 3 would reveal
    // text after the second number.
    KEXPECT(sscanf("8:1", "%u:%u%c", &maj, &min, &c) == 2 && maj == 8 && min == 1);
    KEXPECT(sscanf("8:1:5", "%u:%u:%u:%c", &maj, &min, &off, &c) == 3 && off == 5);
}

KTEST(text_binary_printf)
{
    static const u8 ip[4] = {10, 1, 2, 3};
    u32 bin[32];
    char out[96], ref[96];
    const char *fmt = "%c|%hd|%s|%lld|%*d|%pI4|%llx|%s";

    // `%*d` consumes two arguments, the width 5 and the value 42. The result counts u32 words of
    // `bin`, so a value above 32 would mean the arguments did not fit.
    int need = bprintf(bin, 32, fmt, 'q', (short)-7, "str", -1234567890123LL, 5, 42, ip,
                       0xfeedfaceULL, (char *)nullptr);
    KASSERT(need > 0 && need <= 32);
    int want = snprintf(ref, sizeof(ref), fmt, 'q', (short)-7, "str", -1234567890123LL, 5, 42,
                        ip, 0xfeedfaceULL, (char *)nullptr);
    KEXPECT(bstr_printf(out, sizeof(out), fmt, bin) == want);
    KEXPECT(!strcmp(out, ref));
    // Truncated output still reports the full length, as snprintf does.
    KEXPECT(bstr_printf(out, 4, fmt, bin) == want);
}

KTEST(text_seq_buf)
{
    char mem[8];
    seq_buf s;
    static const u8 bytes[3] = {1, 2, 3};

    // Only 4 of the 8 bytes are offered: "abcd" fills them exactly, and the fifth character fails
    // and leaves len at size + 1, the overflow mark.
    seq_buf_init(&s, mem, 4);
    KEXPECT(seq_buf_puts(&s, "abc") == 0 && seq_buf_putc(&s, 'd') == 0);
    KEXPECT(seq_buf_putc(&s, 'e') == -1 && s.len == 5);
    seq_buf_init(&s, mem, sizeof(mem));
    // The hex digits come out as one little-endian group, last byte first, followed by a space.
    KEXPECT(seq_buf_putmem_hex(&s, bytes, 3) == 0 && !memcmp(mem, "030201 ", 7));
    seq_buf_clear(&s);
    KEXPECT(seq_buf_printf(&s, "%d-%s", 7, "x") == 0 && s.len == 3);
}

KTEST(text_encodings)
{
    uuid_t u;
    guid_t g;
    char out[48];
    u8 dec[4];

    KASSERT(uuid_parse("00112233-4455-6677-8899-aabbccddeeff", &u) == 0);
    KEXPECT(u.b[0] == 0x00 && u.b[3] == 0x33 && u.b[15] == 0xff);
    KASSERT(guid_parse("00112233-4455-6677-8899-aabbccddeeff", &g) == 0);
    // A GUID stores its first three fields little-endian: 00112233 begins with byte 0x33, and 6677
    // puts 0x77 at index 6.
    KEXPECT(g.b[0] == 0x33 && g.b[6] == 0x77);
    uuid_gen(&u);
    snprintf(out, sizeof(out), "%pUb", u.b);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version, 4
    // for a random UUID.
    KEXPECT(uuid_is_valid(out) && out[14] == '4');
    KEXPECT(base64_encode((const u8 *)"abc", 3, out) == 4 && !memcmp(out, "YWJj", 4));
    // Y is 24 and R is 17: the six bits of Y and the top two of R give 0x61, 'a'. R's four
    // leftover bits are not zero, yet the input is accepted.
    KEXPECT(base64_decode("YR==", 4, dec) == 1 && dec[0] == 'a');
    KEXPECT(base64_decode("YR", 2, dec) == -1);
}

// "%pK" under kptr_restrict 1 refuses hard interrupts, NMIs and softirq
// service, whatever the task may see; tasks without credentials see 0.
KTEST(text_restricted_pointer_context)
{
    static const int contexts[] = {(int)HARDIRQ_OFFSET, (int)NMI_OFFSET, (int)SOFTIRQ_OFFSET};
    void *p = (void *)0xffff000012345678UL;
    int saved = kptr_restrict;
    char out[32];

    kptr_restrict = 1;
    snprintf(out, sizeof(out), "%pK", p);
    KEXPECT(!strcmp(out, "0000000000000000"));
    for (int count : contexts) {
        __preempt_count_add(count);
        snprintf(out, sizeof(out), "%pK", p);
        // The count is restored before the check, so a failure is reported from ordinary task
        // context.
        __preempt_count_sub(count);
        KEXPECT(!strcmp(out, "        pK-error"));
    }
    kptr_restrict = saved;
}

// "%pGp" of a page the allocator handed out shows its node and zone.
KTEST(text_page_flags)
{
    page *pg = alloc_page(GFP_KERNEL);
    char out[128], want[64];

    KASSERT(pg);
    snprintf(out, sizeof(out), "%pGp", &pg->flags);
    // The expected text stops at the 0x because the lastcpupid value is not predicted.
    snprintf(want, sizeof(want), "node=%d|zone=%d|lastcpupid=0x", page_to_nid(pg), page_zonenum(pg));
    KEXPECT(!strncmp(out, "0x", 2) && strstr(out, want));
    __free_page(pg);
}
