// Dynamic debug: the query engine that switches debug sites, the printing
// entry points, the control-file listing and the "dyndbg" parameters.
//
// Locking: ddebug_tables_mutex protects the table list, the tables, the
// sites' flags and the class maps during queries, listing, adding and
// removal. Printing takes no lock: it reads a site's constant strings and its
// flags byte.
#define pr_fmt(fmt) "dyndbg: " fmt
#include <ovrel/device.h>
#include <ovrel/dynamic_debug.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mutex.h>
#include <ovrel/parser.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include "dynamic_debug_internal.h"
#include "libmisc_ctype.h"

// FIXME: belongs to the process header, which does not declare it yet.
pid_t task_pid_vnr(task_struct *tsk);

// Turns text queries into changes of the flags of debug sites, and prints debug messages with a
// prefix chosen by those flags. Text from the control file, the boot command line or a module
// parameter reaches ddebug_exec_queries, which cuts it into single queries; these are split into
// words, parsed into a ddebug_query and a flag_settings, and applied by ddebug_change to the
// tables on ddebug_tables. The tables only point at sites, class maps and names supplied by the
// caller. Parsing edits the text in place, so it must be writable and outlive the query.
int ddebug_verbose;
DEFINE_MUTEX(ddebug_tables_mutex);
LIST_HEAD(ddebug_tables);

// Result of parsing the flag word, applied to a site as old & mask | flags. With p and m set, "-p"
// becomes mask ~p and flags 0 and leaves m, while "=f" becomes mask 0 and flags f and leaves f
// alone.
struct flag_settings {
    unsigned int flags;
    unsigned int mask;
};

// What a site must match. A null string or a line number of 0 sets no limit. The strings are
// borrowed from the query text, or from the caller's modname for the module.
struct ddebug_query {
    const char *filename;
    const char *module;
    const char *function;
    const char *format;
    const char *class_string;
    unsigned int first_lineno, last_lineno;
};

// The order here is the order of the letters in the listing. Five letters and the terminator must
// fit the 8-byte buffers that callers pass to ddebug_describe_flags, so keep those in step when
// adding flags.
static const struct {
    unsigned int flag;
    char opt_char;
} opt_array[] = {
    {_DPRINTK_FLAGS_PRINT, 'p'},        {_DPRINTK_FLAGS_INCL_MODNAME, 'm'},
    {_DPRINTK_FLAGS_INCL_FUNCNAME, 'f'}, {_DPRINTK_FLAGS_INCL_LINENO, 'l'},
    {_DPRINTK_FLAGS_INCL_TID, 't'},      {_DPRINTK_FLAGS_NONE, '_'},
};

// Letters of the flags in the order p m f l t, or "_" for none.
char *ddebug_describe_flags(unsigned int flags, char *buf)
{
    char *p = buf;
    for (size_t i = 0; i < ARRAY_SIZE(opt_array); i++)
        if (flags & opt_array[i].flag)
            *p++ = opt_array[i].opt_char;
    if (p == buf)
        *p++ = '_';
    *p = '\0';
    return buf;
}

// A path without a slash is its own last component.
static const char *last_path_component(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

static void vpr_info_dq(const ddebug_query *query, const char *msg)
{
    const char *fmt = query->format ? query->format : "";
    int fmtlen = strlen(fmt);

    // Levels of ddebug_verbose add up: 1 reports queries, 2 adds totals and module details, 3 adds
    // the parsing steps and 4 each changed site.
    if (ddebug_verbose < 3)
        return;
    // trailing newlines of the format would break the line
    while (fmtlen && fmt[fmtlen - 1] == '\n')
        fmtlen--;
    pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u class=%s\n", msg,
            query->function ? query->function : "", query->filename ? query->filename : "",
            query->module ? query->module : "", fmtlen, fmt, query->first_lineno,
            query->last_lineno, query->class_string ? query->class_string : "");
}

// Finds a class by name among the maps attached to one table. The id is the map's base plus the
// position: the second name of a map with base 4 is class 5. Without a match class_id becomes
// -ENOENT and the answer is null.
static const ddebug_class_map *ddebug_find_valid_class(const ddebug_table *dt, const char *name,
                                                       int *class_id)
{
    const ddebug_class_map *map;

    list_for_each_entry(map, &dt->maps, link) {
        for (int i = 0; i < map->length; i++) {
            // Map entries may be null and are then passed over.
            if (map->class_names[i] && !strcmp(map->class_names[i], name)) {
                *class_id = i + map->base;
                return map;
            }
        }
    }
    *class_id = -ENOENT;
    return nullptr;
}

// Applies the query's flag change to every matching site; answers the
// number of matching sites (also those that already had the flags).
static int ddebug_change(const ddebug_query *query, const flag_settings *modifiers)
{
    ddebug_table *dt;
    int nfound = 0;
    char fbuf[8], nbuf[8];

    mutex_lock(&ddebug_tables_mutex);
    list_for_each_entry(dt, &ddebug_tables, link) {
        int valid_class;

        if (query->module && !match_wildcard(query->module, dt->mod_name))
            continue;
        if (query->class_string) {
            // A module that does not know the class has no site to change, so the whole table is
            // skipped.
            if (!ddebug_find_valid_class(dt, query->class_string, &valid_class))
                continue;
        } else {
            // sites of a class change only through queries naming it
            valid_class = _DPRINTK_CLASS_DFLT;
        }

        for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
            _ddebug *dp = &dt->ddebugs[i];
            unsigned int newflags;

            if ((int)dp->class_id != valid_class)
                continue;
            // The pattern may fit the full path or just the file name, so "foo.c" finds a site
            // recorded as "lib/foo.c".
            if (query->filename && !match_wildcard(query->filename, dp->filename) &&
                !match_wildcard(query->filename, last_path_component(dp->filename)))
                continue;
            if (query->function && !match_wildcard(query->function, dp->function))
                continue;
            // The format is compared as plain text without wildcards: a leading '^' ties it to the
            // start, otherwise it may occur anywhere.
            if (query->format) {
                if (*query->format == '^') {
                    if (strncmp(dp->format, query->format + 1, strlen(query->format + 1)))
                        continue;
                } else if (!strstr(dp->format, query->format)) {
                    continue;
                }
            }
            if (query->first_lineno && dp->lineno < query->first_lineno)
                continue;
            if (query->last_lineno && dp->lineno > query->last_lineno)
                continue;

            // Counted before the flags are compared, so repeating a query still reports its
            // matches instead of "no matches".
            nfound++;
            newflags = (dp->flags & modifiers->mask) | modifiers->flags;
            if (newflags == dp->flags)
                continue;
            if (ddebug_verbose >= 4)
                pr_info("changed %s:%d [%s]%s %s => %s\n", dp->filename, dp->lineno, dt->mod_name,
                        dp->function, ddebug_describe_flags(dp->flags, fbuf),
                        ddebug_describe_flags(newflags, nbuf));
            // The flags byte is the switch the sites test; one store.
            __atomic_store_n(__dd_flags_byte(dp), (u8)newflags, __ATOMIC_RELAXED);
        }
    }
    mutex_unlock(&ddebug_tables_mutex);

    // Reported after unlocking; no match is not an error, and the answer is simply 0.
    if (!nfound && ddebug_verbose)
        pr_info("no matches for query\n");
    return nfound;
}

// Splits buf in place into at most maxwords words: white space separates
// them, quotes group them, '#' starts a comment.
static int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
    int nwords = 0;

    while (*buf) {
        char *end;

        while (lm_isspace(*buf))
            buf++;
        if (!*buf)
            break;
        // Only a '#' at the start of a word begins a comment; inside a word, as in a#b, it is
        // kept.
        if (*buf == '#')
            break;

        // Quotes count only at the start of a word. The word excludes them and may be empty, and
        // there is no escaping of the closing quote at this stage.
        if (*buf == '"' || *buf == '\'') {
            char quote = *buf++;
            for (end = buf; *end && *end != quote; end++)
                ;
            if (!*end) {
                pr_err("unclosed quote: %s\n", buf);
                return -EINVAL;
            }
        } else {
            for (end = buf; *end && !lm_isspace(*end); end++)
                ;
            if (end == buf) {
                pr_err("parse err after word:%d=%s\n", nwords, nwords ? words[nwords - 1] : "<none>");
                return -EINVAL;
            }
        }

        // Checked before storing, so words never takes more than maxwords entries.
        if (nwords == maxwords) {
            pr_err("too many words, legal max <=%d\n", maxwords);
            return -EINVAL;
        }
        words[nwords++] = buf;
        // At the end of the text there is no separator to overwrite; stepping past the terminator
        // would read beyond the buffer.
        if (*end)
            *end++ = '\0';
        buf = end;
    }

    if (ddebug_verbose >= 3) {
        pr_info("split into words:");
        for (int i = 0; i < nwords; i++)
            pr_cont(" \"%s\"", words[i]);
        pr_cont("\n");
    }
    return nwords;
}

static int parse_lineno(const char *str, unsigned int *val)
{
    // An empty string is an open end of a range and reads as 0, which parse_linerange and
    // ddebug_change treat as no limit.
    if (*str == '\0') {
        *val = 0;
        return 0;
    }
    if (kstrtouint(str, 10, val) < 0) {
        pr_err("bad line-number: %s\n", str);
        return -EINVAL;
    }
    return 0;
}

// Accepts "N", "N-M", "N-" and "-M". "10" gives 10 to 10, "10-" gives 10 to UINT_MAX, and "-20"
// gives 0 to 20, which has no lower limit.
static int parse_linerange(ddebug_query *query, char *first)
{
    char *last = strchr(first, '-');

    // Lines can come from the line keyword or from the tail of file; a second range is refused,
    // not merged.
    if (query->first_lineno || query->last_lineno) {
        pr_err("match-spec: line used 2x\n");
        return -EINVAL;
    }
    if (last)
        *last++ = '\0';
    if (parse_lineno(first, &query->first_lineno) < 0)
        return -EINVAL;
    if (last) {
        if (parse_lineno(last, &query->last_lineno) < 0)
            return -EINVAL;
        // "N-" runs to the end
        if (query->last_lineno == 0)
            query->last_lineno = UINT_MAX;
        if (query->last_lineno < query->first_lineno) {
            pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno, query->first_lineno);
            return -EINVAL;
        }
    } else {
        query->last_lineno = query->first_lineno;
    }
    if (ddebug_verbose >= 3)
        pr_info("parsed line %d-%d\n", query->first_lineno, query->last_lineno);
    return 0;
}

// Refuses a second value for the same field. Despite the wording of the message, the first value
// stays in place and the query fails.
static int check_set(const char **dest, char *src, const char *name)
{
    if (*dest) {
        pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
        return -EINVAL;
    }
    *dest = src;
    return 0;
}

// Undoes backslash escapes of the space class (\f \n \r \t \v), octal
// escapes (\NNN) and special characters (\" \\ \a \e), in place.
static void unescape_format(char *s)
{
    char *out = s;

    while (*s) {
        // A backslash at the very end has nothing to escape and is kept.
        if (*s != '\\' || !s[1]) {
            *out++ = *s++;
            continue;
        }
        char c = s[1];
        const char *space = "fnrtv", *space_val = "\f\n\r\t\v";
        const char *sp = strchr(space, c);
        if (sp) {
            *out++ = space_val[sp - space];
            s += 2;
        } else if (c >= '0' && c <= '7') {
            unsigned int v = 0;
            int n = 0;
            s++;
            // Takes at most three octal digits, so in \0101 the last 1 is an ordinary character.
            while (n < 3 && *s >= '0' && *s <= '7') {
                v = v * 8 + (*s++ - '0');
                n++;
            }
            *out++ = (char)v;
        } else if (c == '"' || c == '\\') {
            *out++ = c;
            s += 2;
        } else if (c == 'a') {
            *out++ = '\a';
            s += 2;
        } else if (c == 'e') {
            *out++ = '\x1b';
            s += 2;
        } else {
            *out++ = *s++;
        }
    }
    *out = '\0';
}

// Expects the words without the flag word, as keyword and value pairs. For "file foo.c:10-20" it
// sets filename to "foo.c" and the lines to 10 and 20. Pointers into words end up in the query.
static int ddebug_parse_query(char *words[], int nwords, ddebug_query *query, const char *modname)
{
    int rc = 0;

    if (nwords % 2 != 0) {
        pr_err("expecting pairs of match-spec <value>\n");
        return -EINVAL;
    }
    for (int i = 0; i < nwords; i += 2) {
        char *keyword = words[i];
        char *arg = words[i + 1];

        if (!strcmp(keyword, "func")) {
            rc = check_set(&query->function, arg, "func");
        } else if (!strcmp(keyword, "file")) {
            char *fline;
            if (check_set(&query->filename, arg, "file"))
                return -EINVAL;
            // a tail after ':' is a function or a line range
            fline = strchr(arg, ':');
            if (!fline)
                continue;
            *fline++ = '\0';
            // A letter or wildcard after the colon starts a function pattern, anything else is
            // read as a line range.
            if (lm_isalpha(*fline) || *fline == '*' || *fline == '?') {
                if (check_set(&query->function, fline, "func"))
                    return -EINVAL;
            } else if (parse_linerange(query, fline)) {
                return -EINVAL;
            }
        } else if (!strcmp(keyword, "module")) {
            rc = check_set(&query->module, arg, "module");
        } else if (!strcmp(keyword, "format")) {
            // Done after tokenizing, so escaped blanks or quotes cannot affect how the query was
            // split.
            unescape_format(arg);
            rc = check_set(&query->format, arg, "format");
        } else if (!strcmp(keyword, "line")) {
            if (parse_linerange(query, arg))
                return -EINVAL;
        } else if (!strcmp(keyword, "class")) {
            rc = check_set(&query->class_string, arg, "class");
        } else {
            pr_err("unknown keyword \"%s\"\n", keyword);
            return -EINVAL;
        }
        if (rc)
            return rc;
    }
    // A module named in the query wins over the one the caller supplies, which is only the
    // default.
    if (!query->module && modname)
        query->module = modname;
    vpr_info_dq(query, "parsed");
    return 0;
}

// Reads an operator followed by flag letters. modifiers must start zeroed, because letters are
// added to flags one by one. A lone "=" is valid and clears the flags of matching sites.
static int ddebug_parse_flags(const char *str, flag_settings *modifiers)
{
    char op;

    switch (*str) {
    case '+':
    case '-':
    case '=':
        op = *str++;
        break;
    default:
        pr_err("bad flag-op %c, at start of %s\n", *str, str);
        return -EINVAL;
    }
    if (ddebug_verbose >= 3)
        pr_info("op='%c'\n", op);

    for (; *str; ++str) {
        int i;
        // Counting down leaves i at -1 when no letter matches, which the check below relies on; i
        // must therefore stay signed.
        for (i = ARRAY_SIZE(opt_array) - 1; i >= 0; i--) {
            if (*str == opt_array[i].opt_char) {
                modifiers->flags |= opt_array[i].flag;
                break;
            }
        }
        if (i < 0) {
            pr_err("unknown flag '%c'\n", *str);
            return -EINVAL;
        }
    }
    if (ddebug_verbose >= 3)
        pr_info("flags=0x%x\n", modifiers->flags);

    // new = (old & mask) | flags
    switch (op) {
    case '=':
        modifiers->mask = 0;
        break;
    case '+':
        modifiers->mask = ~0U;
        break;
    case '-':
        // The mask has to be taken from flags before flags is cleared.
        modifiers->mask = ~modifiers->flags;
        modifiers->flags = 0;
        break;
    }
    if (ddebug_verbose >= 3)
        pr_info("*flagsp=0x%x *maskp=0x%x\n", modifiers->flags, modifiers->mask);
    return 0;
}

// Four keyword and value pairs plus the flag word.
#define MAXWORDS 9

// Runs one query: tokenize, parse the flags, parse the pairs, then apply. Nothing is changed until
// all parsing has succeeded. Answers the number of matching sites or -EINVAL.
static int ddebug_exec_query(char *query_string, const char *modname)
{
    flag_settings modifiers = {};
    ddebug_query query = {};
    char *words[MAXWORDS];
    int nwords, nfound;

    nwords = ddebug_tokenize(query_string, words, MAXWORDS);
    // Covers a failed split as well as text without any word, so words[nwords - 1] below always
    // exists.
    if (nwords <= 0) {
        pr_err("tokenize failed\n");
        return -EINVAL;
    }
    // the flags are the last word, so that the rest is keyword/value pairs
    if (ddebug_parse_flags(words[nwords - 1], &modifiers)) {
        pr_err("flags parse failed\n");
        return -EINVAL;
    }
    if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
        pr_err("query parse failed\n");
        return -EINVAL;
    }
    nfound = ddebug_change(&query, &modifiers);
    vpr_info_dq(&query, nfound ? "applied" : "no-match");
    return nfound;
}

// Runs the queries separated by ';' or newline. A bad one does not stop the rest, and changes made
// by good ones stay. Answers the last error if there was one, otherwise the total number of
// matches.
int ddebug_exec_queries(char *query, const char *modname)
{
    char *split;
    int i, errs = 0, exitcode = 0, rc, nfound = 0;

    for (i = 0; query; query = split) {
        // The cut comes before quotes are looked at, so a ';' inside quotes also ends the query.
        split = strpbrk(query, ";\n");
        if (split)
            *split++ = '\0';
        while (lm_isspace(*query))
            query++;
        // Blank and comment pieces are skipped without counting as queries or errors.
        if (!*query || *query == '#')
            continue;

        if (ddebug_verbose >= 1)
            pr_info("query %d: \"%s\" mod:%s\n", i, query, modname ? modname : "*");
        rc = ddebug_exec_query(query, modname);
        if (rc < 0) {
            errs++;
            exitcode = rc;
        } else {
            nfound += rc;
        }
        i++;
    }
    if (i && ddebug_verbose >= 2)
        pr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
    if (exitcode)
        return exitcode;
    return nfound;
}

// --- printing ---------------------------------------------------------------

#define PREFIX_SIZE 64

// Adds text at pos and answers the new end. Text that does not fit in PREFIX_SIZE bytes is cut and
// the result stays terminated, so callers can chain calls without checking for room.
static int append(char *buf, int pos, const char *text)
{
    while (*text && pos < PREFIX_SIZE - 1)
        buf[pos++] = *text++;
    buf[pos] = '\0';
    return pos;
}

static int append_num(char *buf, int pos, long v)
{
    char digits[24];
    int n = 0;
    // Negated as unsigned, so the most negative long works too.
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;

    // Digits come out lowest first and are reversed below; the loop runs at least once so that 0
    // prints as "0".
    do {
        digits[n++] = '0' + u % 10;
        u /= 10;
    } while (u);
    if (v < 0)
        digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; i++)
        text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return append(buf, pos, text);
}

// Builds the prefix in the order thread, module, function, line, for example "[12] foo:bar:30: ".
// buf must hold PREFIX_SIZE bytes; longer prefixes are cut.
char *__dynamic_emit_prefix(const _ddebug *desc, char *buf)
{
    int pos_after_tid;
    int pos = 0;

    buf[0] = '\0';
    if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
        // In interrupt context the current task is just the one interrupted, so its id would
        // mislead.
        if (in_interrupt()) {
            pos = append(buf, pos, "<intr> ");
        } else {
            pos = append(buf, pos, "[");
            pos = append_num(buf, pos, task_pid_vnr(current));
            pos = append(buf, pos, "] ");
        }
    }
    pos_after_tid = pos;
    if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME) {
        pos = append(buf, pos, desc->modname);
        pos = append(buf, pos, ":");
    }
    if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME) {
        pos = append(buf, pos, desc->function);
        pos = append(buf, pos, ":");
    }
    if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO) {
        pos = append_num(buf, pos, desc->lineno);
        pos = append(buf, pos, ":");
    }
    // The thread part brings its own blank, so another is added only if module, function or line
    // followed it.
    if (pos - pos_after_tid)
        append(buf, pos, " ");
    return buf;
}

void __dynamic_pr_debug(_ddebug *descriptor, const char *fmt, ...)
{
    va_format vaf;
    va_list args;
    char buf[PREFIX_SIZE] = "";

    BUG_ON(!descriptor);
    BUG_ON(!fmt);

    va_start(args, fmt);
    vaf.fmt = fmt;
    // %pV prints the caller's format and arguments within this one printk call, so prefix and
    // message stay in one record. vaf points at args, so va_end must wait until after printing.
    vaf.va = &args;
    if (descriptor->flags & _DPRINTK_FLAGS_INCL_ANY)
        __dynamic_emit_prefix(descriptor, buf);
    printk(KERN_DEBUG "%s%pV", buf, &vaf);
    va_end(args);
}

void __dynamic_dev_dbg(_ddebug *descriptor, const device *dev, const char *fmt, ...)
{
    va_format vaf;
    va_list args;

    BUG_ON(!descriptor);
    BUG_ON(!fmt);

    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    // Without a device there is no driver or device name to print, and the site's prefix is left
    // out as well.
    if (!dev) {
        printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
    } else {
        char buf[PREFIX_SIZE] = "";
        if (descriptor->flags & _DPRINTK_FLAGS_INCL_ANY)
            __dynamic_emit_prefix(descriptor, buf);
        dev_printk_emit(LOGLEVEL_DEBUG, dev, "%s%s %s: %pV", buf, dev_driver_string(dev), dev_name(dev),
                        &vaf);
    }
    va_end(args);
}

// --- tables -------------------------------------------------------------------

static void ddebug_attach_classes(ddebug_table *dt, ddebug_class_map *classes, unsigned int num_classes)
{
    int nc = 0;

    for (unsigned int i = 0; i < num_classes; i++) {
        ddebug_class_map *cm = &classes[i];
        // The array may hold maps of several modules, so those with another module name are passed
        // over. Names are compared as text here, unlike in ddebug_remove_module.
        if (strcmp(cm->mod_name, dt->mod_name))
            continue;
        if (ddebug_verbose >= 2)
            pr_info("class[%d]: module:%s base:%d len:%d ty:%d\n", i, cm->mod_name, cm->base,
                    cm->length, cm->map_type);
        if (ddebug_verbose >= 3)
            for (int j = 0; j < cm->length; j++)
                pr_info("  %d: %d %s\n", j + cm->base, j, cm->class_names[j]);
        // The caller's map itself is linked into the table, so the array must live as long as the
        // table does.
        list_add(&cm->link, &dt->maps);
        nc++;
    }
    if (nc && ddebug_verbose >= 1)
        pr_info("module:%s attached %d classes\n", dt->mod_name, nc);
}

// Registers a module's sites. The table keeps pointers to tab, classes and modname, so they must
// stay valid until the table is removed. A module without sites gets no table and still succeeds.
int __ddebug_add_module(_ddebug *tab, unsigned int n, ddebug_class_map *classes,
                        unsigned int num_classes, const char *modname)
{
    ddebug_table *dt;

    if (ddebug_verbose >= 3)
        pr_info("add-module: %s.%d sites\n", modname, n);
    if (!n) {
        if (ddebug_verbose >= 3)
            pr_info(" skip %s\n", modname);
        return 0;
    }
    dt = (ddebug_table *)kzalloc(sizeof(*dt), GFP_KERNEL);
    if (!dt) {
        pr_err("error adding module: %s\n", modname);
        return -ENOMEM;
    }
    // The name is kept by pointer: removal finds the table by that pointer.
    dt->mod_name = modname;
    dt->ddebugs = tab;
    dt->num_ddebugs = n;
    INIT_LIST_HEAD(&dt->link);
    INIT_LIST_HEAD(&dt->maps);
    // Needs no lock, since the new table cannot be reached by others until it is added to the list
    // below.
    if (classes && num_classes)
        ddebug_attach_classes(dt, classes, num_classes);

    mutex_lock(&ddebug_tables_mutex);
    list_add_tail(&dt->link, &ddebug_tables);
    mutex_unlock(&ddebug_tables_mutex);

    if (ddebug_verbose >= 1)
        pr_info("%3u debug prints in module %s\n", n, modname);
    return 0;
}

int ddebug_add_module(_ddebug *tab, unsigned int n, ddebug_class_map *classes,
                      unsigned int num_classes, const char *modname)
{
    return __ddebug_add_module(tab, n, classes, num_classes, modname);
}

// Needs ddebug_tables_mutex held. Frees just the table; the sites and class maps were supplied by
// the caller and are left alone.
static void ddebug_table_free(ddebug_table *dt)
{
    list_del_init(&dt->link);
    kfree(dt);
}

// Finds the table by the pointer given at registration, so an equal string at another address
// answers -ENOENT. This is also the answer for a module that had no sites.
int ddebug_remove_module(const char *mod_name)
{
    ddebug_table *dt, *nextdt;
    int ret = -ENOENT;

    mutex_lock(&ddebug_tables_mutex);
    // The safe form of the loop is needed because the current entry is freed.
    list_for_each_entry_safe(dt, nextdt, &ddebug_tables, link) {
        if (dt->mod_name == mod_name) {
            ddebug_table_free(dt);
            ret = 0;
            break;
        }
    }
    mutex_unlock(&ddebug_tables_mutex);
    if (!ret && ddebug_verbose >= 2)
        pr_info("removed module \"%s\"\n", mod_name);
    return ret;
}

void ddebug_remove_all_tables(void)
{
    mutex_lock(&ddebug_tables_mutex);
    while (!list_empty(&ddebug_tables))
        ddebug_table_free(list_first_entry(&ddebug_tables, ddebug_table, link));
    mutex_unlock(&ddebug_tables_mutex);
}

// --- parameters -----------------------------------------------------------------

static int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
    // A module prefix in the parameter replaces the module passed by the caller: "foo.dyndbg"
    // limits the queries to foo.
    char *sep = strchr(param, '.');

    if (sep) {
        // "foo.dyndbg" from the boot command line
        *sep = '\0';
        modname = param;
        param = sep + 1;
    }
    if (strcmp(param, "dyndbg"))
        return on_err; // not for us

    // a bare "dyndbg" means "+p"
    char plus_p[] = "+p";
    // The default is a local array and not a string literal, because the query text is modified
    // while it is parsed.
    ddebug_exec_queries(val ? val : plus_p, modname);
    return 0; // queries never fail boot or module loading
}

int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg)
{
    if (ddebug_verbose >= 1)
        pr_info("%s=\"%s\"\n", param, val ? val : "");
    // Passes no module, so a plain "dyndbg" applies to every module, and answers 0 for foreign
    // parameters so that they are ignored.
    return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
    if (ddebug_verbose >= 1)
        pr_info("module: %s %s=\"%s\"\n", module, param, val ? val : "");
    // Unlike at boot, a foreign parameter answers -ENOENT, which tells the caller it was not
    // handled here.
    return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

void ddebug_apply_boot_params(char *cmdline)
{
    // every word reaches the callback, as for a parameter parser that
    // knows no parameters; "--" ends the kernel's part
    while (*cmdline) {
        char *param, *val;
        cmdline = next_arg_skip_spaces(cmdline, &param, &val);
        if (!val && !strcmp(param, "--"))
            break;
        if (!*param)
            continue;
        ddebug_dyndbg_boot_param_cb(param, val, "dyndbg params", nullptr);
    }
}

// --- control file -----------------------------------------------------------------

int ddebug_proc_write(const char __user *ubuf, size_t len, long long *offs)
{
    char *tmpbuf;
    int ret;

    if (len == 0)
        return 0;
    // Leaves one byte of USER_BUF_PAGE for the terminator added by the copy.
    if (len > USER_BUF_PAGE - 1) {
        pr_warn("expected <%d bytes into control\n", USER_BUF_PAGE);
        return -E2BIG;
    }
    tmpbuf = (char *)memdup_user_nul(ubuf, len);
    if (IS_ERR(tmpbuf))
        return PTR_ERR(tmpbuf);
    if (ddebug_verbose >= 2)
        pr_info("read %zu bytes from userspace\n", len);

    ret = ddebug_exec_queries(tmpbuf, nullptr);
    kfree(tmpbuf);
    if (ret < 0)
        return ret;
    *offs += len;
    return len;
}

// Output buffer in the manner of snprintf: len counts everything put so far, even what did not
// fit, so it may exceed size.
struct show_buf {
    char *buf;
    size_t size, len;
};

static void show_put(show_buf *sb, const char *text, size_t n)
{
    for (size_t i = 0; i < n; i++, sb->len++)
        if (sb->len + 1 < sb->size)
            sb->buf[sb->len] = text[i];
    // A size of 0 means nothing may be written, not even the terminator.
    if (sb->size)
        sb->buf[min(sb->len, sb->size - 1)] = '\0';
}
static void show_str(show_buf *sb, const char *text) { show_put(sb, text, strlen(text)); }
static void show_num(show_buf *sb, long v)
{
    char tmp[PREFIX_SIZE];
    int n = append_num(tmp, 0, v);
    show_put(sb, tmp, n);
}

// The reverse of ddebug_find_valid_class: a map with base 4 and length 3 covers ids 4 to 6, and id
// 5 is its second name. Null means that no map covers the id or that its entry has no name.
static const char *ddebug_class_name(const ddebug_table *dt, const _ddebug *dp)
{
    const ddebug_class_map *map;

    list_for_each_entry(map, &dt->maps, link) {
        if ((int)dp->class_id >= map->base && (int)dp->class_id < map->base + map->length)
            return map->class_names[dp->class_id - map->base];
    }
    return nullptr;
}

// One line of the listing.
static void ddebug_show_site(show_buf *sb, const ddebug_table *dt, const _ddebug *dp)
{
    char flagsbuf[8];

    show_str(sb, dp->filename);
    show_str(sb, ":");
    show_num(sb, dp->lineno);
    show_str(sb, " [");
    show_str(sb, dt->mod_name);
    show_str(sb, "]");
    show_str(sb, dp->function);
    show_str(sb, " =");
    show_str(sb, ddebug_describe_flags(dp->flags, flagsbuf));
    show_str(sb, " \"");
    // Tabs, returns and newlines are written as escapes, so that a format with a trailing newline
    // still takes one line of the listing.
    for (const char *f = dp->format; *f; f++) {
        if (*f == '\t')
            show_str(sb, "\\t");
        else if (*f == '\r')
            show_str(sb, "\\r");
        else if (*f == '\n')
            show_str(sb, "\\n");
        else
            show_put(sb, f, 1);
    }
    show_str(sb, "\"");
    // Sites without a class show nothing here, while a class without a known name is listed by its
    // number.
    if (dp->class_id != _DPRINTK_CLASS_DFLT) {
        const char *class_name = ddebug_class_name(dt, dp);
        if (class_name) {
            show_str(sb, " class:");
            show_str(sb, class_name);
        } else {
            show_str(sb, " class unknown, _id:");
            show_num(sb, dp->class_id);
        }
    }
    show_str(sb, "\n");
}

// Writes the heading and one line per site into buf, holding the mutex so that tables cannot
// vanish meanwhile. Answers the full length without the terminator; a value of size or more means
// the listing was cut, and a call with size 0 just measures it.
size_t ddebug_proc_show_all(char *buf, size_t size)
{
    show_buf sb = {buf, size, 0};
    ddebug_table *dt;

    show_str(&sb, "# filename:lineno [module]function flags format\n");
    mutex_lock(&ddebug_tables_mutex);
    list_for_each_entry(dt, &ddebug_tables, link)
        for (unsigned int i = 0; i < dt->num_ddebugs; i++)
            ddebug_show_site(&sb, dt, &dt->ddebugs[i]);
    mutex_unlock(&ddebug_tables_mutex);
    return sb.len;
}
