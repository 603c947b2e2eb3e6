// "%pM"/"%pm" hardware addresses and "%pI"/"%pi" IPv4, IPv6 and socket
// addresses. The text is built in a local buffer sized for the longest form
// and then printed with the caller's width, precision and flags.
#include "vsprintf.h"
#include <ovrel/string.h>

namespace {

// Socket address layouts as callers pass them (network byte order fields).
struct sock_in {
    // Both layouts start with the family, so ip_addr_string can read it before it knows which one
    // it was given.
    u16 family;
    u16 port;
    u8 addr[4];
    u8 zero[8];
};
struct sock_in6 {
    u16 family;
    u16 port;
    u32 flowinfo;
    u8 addr[16];
    u32 scope_id;
};

constexpr u16 AF_INET_NR = 2;
constexpr u16 AF_INET6_NR = 10;

// Loading byte by byte works at any alignment and on any byte order.
inline u16 be16_load(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// The caller's width and precision also pad the port, flow and scope, so the
// socket-address text can outgrow its local buffer: whatever does not fit is
// cut, and the cursor may run past pend without anything stored there.
inline char *put_sep(char *p, char *pend, char c)
{
    if (p < pend)
        *p = c;
    return p + 1;
}
// If the cursor ran past the buffer, the NUL replaces the last stored byte, so string_nocheck
// still gets a terminated string.
inline void end_text(char *p, char *pend) { *(p < pend ? p : pend - 1) = '\0'; }

} // namespace

char *mac_address_string(char *buf, char *end, u8 *addr, format_spec spec, const char *fmt)
{
    char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
    char *p = mac_addr;
    int i;
    char separator;
    bool reversed = false;

    if (check_pointer(&buf, end, addr, spec))
        return buf;

    // The letter after 'M' or 'm' picks the variant: 'F' joins with hyphens, 'R' prints the last
    // byte first with colons.
    switch (fmt[1]) {
    case 'F':
        separator = '-';
        break;
    case 'R':
        reversed = true;
        fallthrough;
    default:
        separator = ':';
        break;
    }

    for (i = 0; i < 6; i++) {
        p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
        // Only 'M' gets separators; 'm' gives twelve bare digits, which fit the same buffer.
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string_nocheck(buf, end, mac_addr, spec);
}

// fmt is "I4", "i4" and optionally a byte-order letter.
static char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
    int i;
    bool leading_zeros = fmt[0] == 'i';
    int index, step;

    // fmt[2] is read every time, so even a two-letter format must be followed by a NUL.
    switch (fmt[2]) {
    case 'h': // host order: this machine is little-endian
    case 'l':
        index = 3;
        step = -1;
        break;
    case 'n':
    case 'b':
    default:
        index = 0;
        step = 1;
        break;
    }
    for (i = 0; i < 4; i++) {
        char temp[4] __aligned(2); // the digits come out reversed
        // The pointer difference is the digit count, at most three for a byte, so temp is large
        // enough.
        int digits = (int)(put_dec_trunc8(temp, addr[index]) - temp);
        if (leading_zeros) {
            // With 'i' each number is padded to three digits: 7 has one digit, takes both zeros
            // and prints as 007.
            if (digits < 3)
                *p++ = '0';
            if (digits < 2)
                *p++ = '0';
        }
        while (digits--)
            *p++ = temp[digits];
        if (i < 3)
            *p++ = '.';
        index += step;
    }
    *p = '\0';
    // Returns the position of the NUL, so a caller can append by overwriting it.
    return p;
}

static char *ip6_compressed_string(char *p, const u8 *addr)
{
    int i, j, range;
    unsigned char zerolength[8];
    // Starting at 1 means a single zero group never sets colonpos and is printed as 0.
    int longest = 1;
    int colonpos = -1;
    u16 word;
    u8 hi, lo;
    bool needcolon = false;
    bool useIPv4;
    static const u8 zeros[8] = {};

    // IPv4-mapped and ISATAP addresses end in a dotted IPv4 address
    bool mapped = !memcmp(addr, zeros, 8) && addr[8] == 0 && addr[9] == 0 && addr[10] == 0xff &&
                  addr[11] == 0xff;
    // The OR ignores bit 1 of byte 8, so both 00 00 5e fe and 02 00 5e fe match.
    bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
    useIPv4 = mapped || isatap;

    memset(zerolength, 0, sizeof(zerolength));
    // With a dotted tail the last two groups are left to ip4_string, so they must not count
    // towards a zero run.
    range = useIPv4 ? 6 : 8;

    // the lengths of the runs of zero groups
    for (i = 0; i < range; i++) {
        // Each start counts its own run, so the first group of a run holds its full length. For
        // 2001:db8:0:0:1:0:0:1 the lengths are 0 0 2 1 0 2 1 0; the run at 2 wins the tie and the
        // text is 2001:db8::1:0:0:1.
        for (j = i; j < range; j++) {
            if (be16_load(addr + 2 * j) != 0)
                break;
            zerolength[i]++;
        }
    }
    // the first of the longest runs, at least two groups long
    for (i = 0; i < range; i++) {
        if (zerolength[i] > longest) {
            longest = zerolength[i];
            colonpos = i;
        }
    }
    if (longest == 1)
        colonpos = -1;

    for (i = 0; i < range; i++) {
        if (i == colonpos) {
            // One colon ends the group before the run, or opens the text when the run comes first;
            // the second completes the "::". Clearing needcolon keeps the next group from adding a
            // third.
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            // The loop's own i++ makes the last step over the run.
            i += longest - 1;
            continue;
        }
        if (needcolon) {
            *p++ = ':';
            needcolon = false;
        }
        // the group without leading zeros
        word = be16_load(addr + 2 * i);
        hi = word >> 8;
        lo = word & 0xff;
        // Once the high byte prints, the low byte needs both digits: 0x0a05 is a05, not a5.
        if (hi) {
            if (hi > 0x0f)
                p = hex_byte_pack(p, hi);
            else
                *p++ = hex_asc_lo(hi);
            p = hex_byte_pack(p, lo);
        } else if (lo > 0x0f) {
            p = hex_byte_pack(p, lo);
        } else {
            *p++ = hex_asc_lo(lo);
        }
        needcolon = true;
    }

    if (useIPv4) {
        // The sixth group is ffff or 5efe here, so it was printed and a colon is due, as in
        // ::ffff:1.2.3.4.
        if (needcolon)
            *p++ = ':';
        p = ip4_string(p, &addr[12], "I4");
    }
    *p = '\0';
    return p;
}

static char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
    int i;

    // All eight groups keep their leading zeros; with 'i' the colons go too, leaving 32 digits.
    for (i = 0; i < 8; i++) {
        p = hex_byte_pack(p, *addr++);
        p = hex_byte_pack(p, *addr++);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

static char *ip6_addr_string(char *buf, char *end, const u8 *addr, format_spec spec,
                             const char *fmt)
{
    char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

    // The 'c' flag counts only with 'I'; after 'i' the full form is printed.
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6_addr, addr);
    else
        ip6_string(ip6_addr, addr, fmt);
    return string_nocheck(buf, end, ip6_addr, spec);
}

static char *ip4_addr_string(char *buf, char *end, const u8 *addr, format_spec spec,
                             const char *fmt)
{
    char ip4_addr[sizeof("255.255.255.255")];

    ip4_string(ip4_addr, addr, fmt);
    return string_nocheck(buf, end, ip4_addr, spec);
}

static char *ip6_addr_string_sa(char *buf, char *end, const sock_in6 *sa, format_spec spec,
                                const char *fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") +
                  sizeof(":12345") + sizeof("/123456789") + sizeof("%1234567890")];
    char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
    // No NUL is needed, because ip6_string looks at fmt[0] alone.
    char fmt6[2] = {fmt[0], '6'};
    u8 off = 0;

    // This steps onto the 'S', and the pre-increment in the loop then starts at the first flag.
    // Flags may come in any order, and unknown letters are skipped.
    fmt++;
    while (vsp_isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': have_c = true; break;
        }
    }

    // The brackets keep the address's own colons apart from the suffixes that follow.
    if (have_p || have_s || have_f) {
        *p = '[';
        off = 1;
    }

    if (fmt6[0] == 'I' && have_c)
        p = ip6_compressed_string(ip6_addr + off, sa->addr);
    else
        p = ip6_string(ip6_addr + off, sa->addr, fmt6);

    // p points at the NUL left by the address helper, so the bracket overwrites it.
    if (have_p || have_s || have_f)
        *p++ = ']';

    // Suffixes come out as port, flow, scope, whatever the order of the flag letters.
    if (have_p) {
        p = put_sep(p, pend, ':');
        p = number(p, pend, be16_to_cpu(sa->port), spec);
    }
    if (have_f) {
        p = put_sep(p, pend, '/');
        // The mask drops the top four bits and keeps the 28 that hold traffic class and flow
        // label.
        p = number(p, pend, be32_to_cpu(sa->flowinfo) & 0x0fffffff, spec);
    }
    if (have_s) {
        p = put_sep(p, pend, '%');
        // Unlike the port and flow fields, the scope is printed as stored, with no byte swap.
        p = number(p, pend, sa->scope_id, spec);
    }
    end_text(p, pend);
    return string_nocheck(buf, end, ip6_addr, spec);
}

static char *ip4_addr_string_sa(char *buf, char *end, const sock_in *sa, format_spec spec,
                                const char *fmt)
{
    bool have_p = false;
    char *p, ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
    char *pend = ip4_addr + sizeof(ip4_addr);
    // The third byte stays 0 unless an order letter fills it, and ip4_string then takes the bytes
    // in memory order.
    char fmt4[3] = {fmt[0], '4', 0};

    fmt++;
    while (vsp_isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p':
            have_p = true;
            break;
        case 'h':
        case 'l':
        case 'n':
        case 'b':
            // The last order letter wins. It affects the address only; the port is converted from
            // big-endian regardless.
            fmt4[2] = *fmt;
            break;
        }
    }

    p = ip4_string(ip4_addr, sa->addr, fmt4);
    if (have_p) {
        p = put_sep(p, pend, ':');
        p = number(p, pend, be16_to_cpu(sa->port), spec);
    }
    end_text(p, pend);
    return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, format_spec spec, const char *fmt)
{
    // This has to come before the switch, since the 'S' case reads the family through ptr.
    if (check_pointer(&buf, end, ptr, spec))
        return buf;

    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
    case '4':
        return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
    case 'S': {
        u16 family;
        // memcpy places no alignment demand on the caller's pointer.
        memcpy(&family, ptr, sizeof(family));
        switch (family) {
        case AF_INET_NR:
            return ip4_addr_string_sa(buf, end, (const sock_in *)ptr, spec, fmt);
        case AF_INET6_NR:
            return ip6_addr_string_sa(buf, end, (const sock_in6 *)ptr, spec, fmt);
        default:
            return error_string(buf, end, "(einval)", spec);
        }
    }
    }
    // Reached only when the letter after 'I' or 'i' is not 4, 6 or S, as each path of the 'S' case
    // returns.
    return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
}
