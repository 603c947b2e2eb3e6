// The kernel symbol table: addresses to names and back, and the symbol
// strings of back-traces and "%pS". The tables are generated from the linked
// image by tools/kallsyms.py (which documents their format) and are read-only,
// so no lookup takes a lock.
//
// Only the kernel's own text is in the table. Addresses elsewhere belong to
// modules, BPF programs or ftrace trampolines, none of which exist yet: those
// steps are marked FIXME and answer "not found".
#include <ovrel/kallsyms.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// The generated tables.
extern "C" {
extern const unsigned long kallsyms_relative_base;
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const u32 kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const u8 kallsyms_seqs_of_names[];
}

#ifdef VMOVREL_HOST
// Host tests describe a synthetic image whose landmarks (_stext, _etext,
// _sinittext, _einittext) are generated with its tables.
extern "C" const unsigned long kallsyms_host_landmarks[4];
static inline unsigned long text_start(void) { return kallsyms_host_landmarks[0]; }
static inline unsigned long text_end(void) { return kallsyms_host_landmarks[1]; }
static inline unsigned long inittext_start(void) { return kallsyms_host_landmarks[2]; }
static inline unsigned long inittext_end(void) { return kallsyms_host_landmarks[3]; }
#else
#include <asm/sections.h>
static inline unsigned long text_start(void) { return (unsigned long)_stext; }
static inline unsigned long text_end(void) { return (unsigned long)_etext; }
static inline unsigned long inittext_start(void) { return (unsigned long)_sinittext; }
static inline unsigned long inittext_end(void) { return (unsigned long)_einittext; }
#endif

static inline bool is_kernel_text_addr(unsigned long addr)
{
    return addr >= text_start() && addr < text_end();
}

static inline bool is_kernel_inittext_addr(unsigned long addr)
{
    return addr >= inittext_start() && addr < inittext_end();
}

// Addresses the table describes.
static inline bool is_ksym_addr(unsigned long addr)
{
    return is_kernel_text_addr(addr) || is_kernel_inittext_addr(addr);
}

static inline unsigned long kallsyms_sym_address(unsigned int idx)
{
    return kallsyms_relative_base + (u32)kallsyms_offsets[idx];
}

// Reads the token count of the entry at `data`; answers the bytes it took.
static inline unsigned int entry_length(const u8 *data, unsigned int *len)
{
    if (data[0] & 0x80) {
        *len = (data[0] & 0x7F) | ((unsigned int)data[1] << 7);
        return 2;
    }
    *len = data[0];
    return 1;
}

// Expands the entry at `off` into `result` (at most `maxlen` bytes with the
// terminator), without its type letter. Answers the offset of the next entry.
static unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
    const u8 *data = &kallsyms_names[off];
    unsigned int len;
    unsigned int hdr = entry_length(data, &len);
    bool skipped_first = false;

    data += hdr;
    off += hdr + len;
    while (len) {
        const char *tptr = &kallsyms_token_table[kallsyms_token_index[*data]];
        data++;
        len--;
        while (*tptr) {
            if (skipped_first) {
                if (maxlen <= 1)
                    goto tail;
                *result++ = *tptr;
                maxlen--;
            } else {
                skipped_first = true;
            }
            tptr++;
        }
    }
tail:
    if (maxlen)
        *result = '\0';
    return off;
}

// Offset in kallsyms_names of entry `pos`: jump to the marker of its group
// of 256, then skip the entries before it.
static unsigned int get_symbol_offset(unsigned int pos)
{
    const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
    for (unsigned int i = 0; i < (pos & 0xFF); i++) {
        unsigned int len;
        unsigned int hdr = entry_length(name, &len);
        name += hdr + len;
    }
    return name - kallsyms_names;
}

static unsigned int get_symbol_seq(unsigned int index)
{
    const u8 *p = &kallsyms_seqs_of_names[3 * index];
    return ((unsigned int)p[0] << 16) | ((unsigned int)p[1] << 8) | p[2];
}

// Index of the symbol that contains `addr` (which must be a table address)
// with its size and the offset of `addr` in it; -1 when no symbol of the
// same text (kernel or boot-only) starts at or below `addr`.
static long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    unsigned long symbol_start, symbol_end = 0, region_end;
    unsigned long low, high, mid;
    unsigned long n = kallsyms_num_syms;

    // The image was linked without its table.
    BUG_ON(!n);

    low = 0;
    high = n;
    while (high - low > 1) {
        mid = low + (high - low) / 2;
        if (kallsyms_sym_address(mid) <= addr)
            low = mid;
        else
            high = mid;
    }
    // The first of several aliases.
    while (low && kallsyms_sym_address(low - 1) == kallsyms_sym_address(low))
        low--;
    symbol_start = kallsyms_sym_address(low);
    if (symbol_start > addr ||
        is_kernel_inittext_addr(symbol_start) != is_kernel_inittext_addr(addr))
        return -1;

    for (unsigned long i = low + 1; i < n; i++) {
        if (kallsyms_sym_address(i) > symbol_start) {
            symbol_end = kallsyms_sym_address(i);
            break;
        }
    }
    // A symbol ends at the latest where its text does: the last function of
    // the kernel text does not stretch over the data up to the boot-only text.
    region_end = is_kernel_inittext_addr(addr) ? inittext_end() : text_end();
    if (!symbol_end || symbol_end > region_end)
        symbol_end = region_end;

    if (symbolsize)
        *symbolsize = symbol_end - symbol_start;
    if (offset)
        *offset = addr - symbol_start;
    return low;
}

// Positions in kallsyms_seqs_of_names of the symbols named `name`: the
// first, and the last when `end` is given. 0, or -ESRCH.
static int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
    char namebuf[KSYM_NAME_LEN];
    long low = 0, high = (long)kallsyms_num_syms - 1, mid = 0;
    int ret = 1;

    while (low <= high) {
        mid = low + (high - low) / 2;
        kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(mid)), namebuf, sizeof(namebuf));
        ret = strcmp(name, namebuf);
        if (ret > 0)
            low = mid + 1;
        else if (ret < 0)
            high = mid - 1;
        else
            break;
    }
    if (ret)
        return -ESRCH;

    low = mid;
    while (low) {
        kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(low - 1)), namebuf,
                               sizeof(namebuf));
        if (strcmp(name, namebuf))
            break;
        low--;
    }
    *start = low;

    if (end) {
        high = mid;
        while (high < (long)kallsyms_num_syms - 1) {
            kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(high + 1)), namebuf,
                                   sizeof(namebuf));
            if (strcmp(name, namebuf))
                break;
            high++;
        }
        *end = high;
    }
    return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
    unsigned int i;

    if (!*name)
        return 0;
    if (!kallsyms_lookup_names(name, &i, nullptr))
        return kallsyms_sym_address(get_symbol_seq(i));
    // FIXME: ask the module symbol tables once modules exist.
    return 0;
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, module *, unsigned long), void *data)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;

    for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        int ret = fn(data, namebuf, nullptr, kallsyms_sym_address(i));
        if (ret)
            return ret;
        // FIXME: offer to reschedule once there is a scheduler.
    }
    return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name, void *data)
{
    unsigned int start, end;
    int ret = 0;

    if (kallsyms_lookup_names(name, &start, &end))
        return 0;
    for (unsigned int i = start; !ret && i <= end; i++) {
        ret = fn(data, kallsyms_sym_address(get_symbol_seq(i)));
        // FIXME: offer to reschedule once there is a scheduler.
    }
    return ret;
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
                                 unsigned long *offset)
{
    if (is_ksym_addr(addr))
        return get_symbol_pos(addr, symbolsize, offset) >= 0;
    // FIXME: ask the module symbol tables and then the BPF programs once
    // they exist.
    return false;
}

const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize,
                                    unsigned long *offset, const char **modname,
                                    const unsigned char **modbuildid, char *namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = 0;
    namebuf[0] = 0;

    if (is_ksym_addr(addr)) {
        long pos = get_symbol_pos(addr, symbolsize, offset);
        if (pos < 0)
            return nullptr;
        kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
        if (modname)
            *modname = nullptr;
        if (modbuildid)
            *modbuildid = nullptr;
        return namebuf;
    }
    // FIXME: ask the module symbol tables, then the BPF programs (without a
    // module name), then the ftrace trampolines of modules, once they exist.
    return nullptr;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            const char **modname, char *namebuf)
{
    return kallsyms_lookup_buildid(addr, symbolsize, offset, modname, nullptr, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';

    if (is_ksym_addr(addr)) {
        long pos = get_symbol_pos(addr, nullptr, nullptr);
        if (pos < 0)
            return -ERANGE;
        kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
        return 0;
    }
    // FIXME: ask the module symbol tables once modules exist.
    return -ERANGE;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
                        char *modname, char *name)
{
    name[0] = '\0';
    name[KSYM_NAME_LEN - 1] = '\0';

    if (is_ksym_addr(addr)) {
        long pos = get_symbol_pos(addr, size, offset);
        if (pos < 0)
            return -ERANGE;
        kallsyms_expand_symbol(get_symbol_offset(pos), name, KSYM_NAME_LEN);
        modname[0] = '\0';
        return 0;
    }
    // FIXME: ask the module symbol tables once modules exist.
    return -ERANGE;
}

// "name+0xoff/0xsize [module]". `symbol_offset` is -1 for back-traces, so
// that a return address just past the end of a function (a call as its last
// instruction) is attributed to the calling function.
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset)
{
    const char *modname;
    const unsigned char *buildid;
    unsigned long offset, size;
    const char *name;
    int len;

    address += symbol_offset;
    name = kallsyms_lookup_buildid(address, &size, &offset, &modname, &buildid, buffer);
    if (!name)
        return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address - symbol_offset);

    if (name != buffer)
        strscpy(buffer, name, KSYM_NAME_LEN);
    len = strlen(buffer);
    offset -= symbol_offset;

    if (add_offset)
        len += snprintf(buffer + len, KSYM_SYMBOL_LEN - len, "+%#lx/%#lx", offset, size);
    if (modname)
        len += snprintf(buffer + len, KSYM_SYMBOL_LEN - len, " [%s]", modname);
    return len;
}

int sprint_symbol(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, 0, true);
}

// No module has a build id, so the result is that of sprint_symbol().
int sprint_symbol_build_id(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, 0, true);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, 0, false);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, -1, true);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, -1, true);
}
