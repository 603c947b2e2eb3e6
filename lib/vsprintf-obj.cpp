// "%p" extensions that read kernel objects: calendar times, flag words by
// the names of their bits, and the objects of other subsystems (directory
// entries, files, block devices, clocks, device-tree and firmware nodes).
#include "vsprintf.h"
#include <ovrel/of.h>
#include <ovrel/mm_types.h>
#include <ovrel/string.h>
#include <ovrel/time.h>

// ---- calendar times ----------------------------------------------------

static char *date_str(char *buf, char *end, const calendar_time *tm, bool r)
{
    int year = tm->tm_year + (r ? 0 : 1900);
    int mon = tm->tm_mon + (r ? 0 : 1);
    format_spec spec = {FORMAT_TYPE_NONE, 4, ZEROPAD, 10, -1};

    buf = number(buf, end, year, spec);
    if (buf < end)
        *buf = '-';
    buf++;
    spec.field_width = 2;
    buf = number(buf, end, mon, spec);
    if (buf < end)
        *buf = '-';
    buf++;
    return number(buf, end, tm->tm_mday, spec);
}

static char *time_str(char *buf, char *end, const calendar_time *tm, bool r)
{
    format_spec spec = {FORMAT_TYPE_NONE, 2, ZEROPAD, 10, -1};

    buf = number(buf, end, tm->tm_hour, spec);
    if (buf < end)
        *buf = ':';
    buf++;
    buf = number(buf, end, tm->tm_min, spec);
    if (buf < end)
        *buf = ':';
    buf++;
    return number(buf, end, tm->tm_sec, spec);
}

// fmt[2] onwards: an optional 'd' or 't', then any of 'r' and 's'.
static char *rtc_str(char *buf, char *end, const calendar_time *tm, format_spec spec,
                     const char *fmt)
{
    bool have_t = true, have_d = true;
    bool raw = false, iso8601_separator = true;
    bool found = true;
    int count = 2;

    switch (fmt[count]) {
    case 'd':
        have_t = false;
        count++;
        break;
    case 't':
        have_d = false;
        count++;
        break;
    }
    do {
        switch (fmt[count++]) {
        case 'r': raw = true; break;
        case 's': iso8601_separator = false; break;
        default: found = false; break;
        }
    } while (found);

    if (have_d)
        buf = date_str(buf, end, tm, raw);
    if (have_d && have_t) {
        if (buf < end)
            *buf = iso8601_separator ? 'T' : ' ';
        buf++;
    }
    if (have_t)
        buf = time_str(buf, end, tm, raw);
    return buf;
}

static char *time64_str(char *buf, char *end, const time64_t time, format_spec spec,
                        const char *fmt)
{
    struct tm tm;
    calendar_time rtc_time;

    time64_to_tm(time, 0, &tm);
    rtc_time.tm_sec = tm.tm_sec;
    rtc_time.tm_min = tm.tm_min;
    rtc_time.tm_hour = tm.tm_hour;
    rtc_time.tm_mday = tm.tm_mday;
    rtc_time.tm_mon = tm.tm_mon;
    rtc_time.tm_year = (int)tm.tm_year;
    return rtc_str(buf, end, &rtc_time, spec, fmt);
}

char *time_and_date(char *buf, char *end, void *ptr, format_spec spec, const char *fmt)
{
    switch (fmt[1]) {
    case 'R':
        if (check_pointer(&buf, end, ptr, spec))
            return buf;
        return rtc_str(buf, end, (const calendar_time *)ptr, spec, fmt);
    case 'T':
        if (check_pointer(&buf, end, ptr, spec))
            return buf;
        return time64_str(buf, end, *(const time64_t *)ptr, spec, fmt);
    default:
        return error_string(buf, end, "(%pt?)", spec);
    }
}

// ---- flag words ----------------------------------------------------------

namespace {
struct trace_print_flags {
    unsigned long mask;
    const char *name;
};
struct page_flags_field {
    int width;
    int shift;
    unsigned long mask;
    const format_spec *spec;
    const char *name;
};
} // namespace

static const trace_print_flags pageflag_names[] = {
    {0x1, "locked"},          {0x80, "waiters"},        {0x100, "error"},
    {0x2, "referenced"},      {0x4, "uptodate"},        {0x8, "dirty"},
    {0x10, "lru"},            {0x20, "active"},         {0x40, "workingset"},
    {0x200, "slab"},          {0x400, "owner_priv_1"},  {0x800, "arch_1"},
    {0x1000, "reserved"},     {0x2000, "private"},      {0x4000, "private_2"},
    {0x8000, "writeback"},    {0x10000, "head"},        {0x20000, "mappedtodisk"},
    {0x40000, "reclaim"},     {0x80000, "swapbacked"},  {0x100000, "unevictable"},
    {0x200000, "mlocked"},    {0x400000, "hwpoison"},   {0x800000, "arch_2"},
    {0, nullptr},
};

static const trace_print_flags vmaflag_names[] = {
    {0x1, "read"},
    {0x2, "write"},
    {0x4, "exec"},
    {0x8, "shared"},
    {0x10, "mayread"},
    {0x20, "maywrite"},
    {0x40, "mayexec"},
    {0x80, "mayshare"},
    {0x100, "growsdown"},
    {0x200, "uffd_missing"},
    {0x2000000000UL, "uffd_minor"},
    {0x400, "pfnmap"},
    {0x1000, "uffd_wp"},
    {0x2000, "locked"},
    {0x4000, "io"},
    {0x8000, "seqread"},
    {0x10000, "randread"},
    {0x20000, "dontcopy"},
    {0x40000, "dontexpand"},
    {0x80000, "lockonfault"},
    {0x100000, "account"},
    {0x200000, "noreserve"},
    {0x400000, "hugetlb"},
    {0x800000, "sync"},
    {0x1000000, "arch_1"},
    {0x2000000, "wipeonfork"},
    {0x4000000, "dontdump"},
    {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"},
    {0x80000000UL, "mergeable"},
    {0, nullptr},
};

// Composite masks first: each is printed only when all its bits are set.
static const trace_print_flags gfpflag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"},
    {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"},
    {0x100cc2, "GFP_HIGHUSER"},
    {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"},
    {0xcc0, "GFP_KERNEL"},
    {0xc40, "GFP_NOFS"},
    {0xa20, "GFP_ATOMIC"},
    {0xc00, "GFP_NOIO"},
    {0x800, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x200, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x2000, "__GFP_NOWARN"},
    {0x4000, "__GFP_RETRY_MAYFAIL"},
    {0x8000, "__GFP_NOFAIL"},
    {0x10000, "__GFP_NORETRY"},
    {0x40000, "__GFP_COMP"},
    {0x100, "__GFP_ZERO"},
    {0x80000, "__GFP_NOMEMALLOC"},
    {0x20000, "__GFP_MEMALLOC"},
    {0x100000, "__GFP_HARDWALL"},
    {0x200000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x400000, "__GFP_ACCOUNT"},
    {0x1000, "__GFP_WRITE"},
    {0xc00, "__GFP_RECLAIM"},
    {0x400, "__GFP_DIRECT_RECLAIM"},
    {0x800, "__GFP_KSWAPD_RECLAIM"},
    {0x800000, "__GFP_ZEROTAGS"},
    {0, nullptr},
};

// The fields kept in the high part of page::flags, in the order they are
// printed. Sections and tag bits are not stored in the flags word here
// (width 0), so those entries print nothing.
static const page_flags_field pff[] = {
    {0, 0, 0, &default_dec_spec, "section"},
    {4, NODES_PGSHIFT, NODES_MASK, &default_dec_spec, "node"},
    {2, ZONES_PGSHIFT, ZONES_MASK, &default_dec_spec, "zone"},
    {16, LAST_CPUPID_PGSHIFT, LAST_CPUPID_MASK >> LAST_CPUPID_PGSHIFT, &default_flag_spec, "lastcpupid"},
    {0, 0, 0, &default_flag_spec, "kasantag"},
};
static_assert(NODES_MASK == 0xf && NODES_PGSHIFT == 60 && ZONES_MASK == 0x3 && ZONES_PGSHIFT == 58 &&
                  LAST_CPUPID_PGSHIFT == 42 && (LAST_CPUPID_MASK >> LAST_CPUPID_PGSHIFT) == 0xffff,
              "the printed page-flag fields must match the page record's layout");
// The names cover the low 24 bits, one per page flag.
static_assert(PG_arch_2 == 23, "page flag names out of step with the page record");
// "%pGp" is handed the address of the flags word, which is also the page's.
static_assert(__builtin_offsetof(page, flags) == 0);

static char *format_flags(char *buf, char *end, unsigned long flags,
                          const trace_print_flags *names)
{
    unsigned long mask;

    for (; flags && names->name; names++) {
        mask = names->mask;
        if ((flags & mask) != mask)
            continue;
        buf = string(buf, end, names->name, default_str_spec);
        flags &= ~mask;
        if (flags) {
            if (buf < end)
                *buf = '|';
            buf++;
        }
    }
    // bits without a name
    if (flags)
        buf = number(buf, end, flags, default_flag_spec);
    return buf;
}

static char *format_page_flags(char *buf, char *end, unsigned long flags)
{
    unsigned long main_flags = flags & ((1UL << 24) - 1);
    bool append = false;
    unsigned int i;

    buf = number(buf, end, flags, default_flag_spec);
    if (buf < end)
        *buf = '(';
    buf++;

    if (main_flags) {
        buf = format_flags(buf, end, main_flags, pageflag_names);
        append = true;
    }
    for (i = 0; i < ARRAY_SIZE(pff); i++) {
        if (!pff[i].width)
            continue;
        if (append) {
            if (buf < end)
                *buf = '|';
            buf++;
        }
        buf = string(buf, end, pff[i].name, default_str_spec);
        if (buf < end)
            *buf = '=';
        buf++;
        buf = number(buf, end, (flags >> pff[i].shift) & pff[i].mask, *pff[i].spec);
        append = true;
    }
    if (buf < end)
        *buf = ')';
    buf++;
    return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, format_spec spec, const char *fmt)
{
    unsigned long flags;
    const trace_print_flags *names;

    if (check_pointer(&buf, end, flags_ptr, spec))
        return buf;

    switch (fmt[1]) {
    case 'p':
        // callers pass &page->flags, the record's first field
        return format_page_flags(buf, end, READ_ONCE(((const page *)flags_ptr)->flags));
    case 'v':
        flags = *(const unsigned long *)flags_ptr;
        names = vmaflag_names;
        break;
    case 'g':
        flags = (unsigned long)*(const gfp_t *)flags_ptr;
        names = gfpflag_names;
        break;
    default:
        return error_string(buf, end, "(%pG?)", spec);
    }
    return format_flags(buf, end, flags, names);
}

// ---- objects of other subsystems -------------------------------------------

// "%pOF" / "%pOFf": the node's full path; "%pOFn": its name without the
// unit address; "%pOFP": its own name with the unit address.
static char *device_node_string(char *buf, char *end, const device_node *dn, format_spec spec, const char *fmt)
{
    char text[256];
    const char *own = dn->full_name ? dn->full_name : "";
    switch (*fmt) {
    case 'n': {
        size_t len = strchrnul(own, '@') - own;
        len = len < sizeof(text) - 1 ? len : sizeof(text) - 1;
        memcpy(text, own, len);
        text[len] = 0;
        return string(buf, end, text, spec);
    }
    case 'P':
        return string(buf, end, dn->parent ? own : "/", spec);
    default: {
        // the path from the root: the names of the ancestors, last first
        const device_node *chain[32];
        int depth = 0;
        for (const device_node *n = dn; n && n->parent && depth < 32; n = n->parent)
            chain[depth++] = n;
        size_t pos = 0;
        text[0] = 0;
        if (!depth)
            scnprintf(text, sizeof(text), "/");
        while (depth-- > 0)
            pos += scnprintf(text + pos, sizeof(text) - pos, "/%s", chain[depth]->full_name);
        return string(buf, end, text, spec);
    }
    }
}

char *kobject_pointer(char *buf, char *end, void *ptr, format_spec spec, const char *fmt)
{
    switch (fmt[0]) {
    case 'O':
        if (fmt[1] != 'F')
            return error_string(buf, end, "(%pO?)", spec);
        break;
    case 'f':
        if (fmt[1] != 'w')
            return error_string(buf, end, "(%pf?)", spec);
        break;
    }
    if (check_pointer(&buf, end, ptr, spec))
        return buf;
    if (fmt[0] == 'O')
        return device_node_string(buf, end, (const device_node *)ptr, spec, fmt + 2);
    // FIXME: "%pd"/"%pD" (directory entries and files), "%pg" (block
    // devices), "%pC" (clocks) and "%pfw" (firmware nodes) print names read
    // from the objects of the file, block and clock subsystems, which do not
    // exist yet. Until then the object prints as a plain hashed pointer.
    return default_pointer(buf, end, ptr, spec);
}
