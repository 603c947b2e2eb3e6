// The "crashkernel=" option: how much memory to keep for a crash kernel and
// where. The architecture's memory set-up reserves what these parsers
// answer, in crash_region and crash_region_low.
//
// Forms of the value (the first applies when a ':' comes before any space):
//   <start>-[<end>]:<size>[,<start>-[<end>]:<size>...][@<base>]
//   <size>[@<base>]
//   <size>,high   and   <size>,low
#define pr_fmt(fmt) fmt
#include <ovrel/crash_core.h>
#include <ovrel/cmdline.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>

resource crash_region = {
    .start = 0,
    .end = 0,
    .name = "Crash kernel",
    .flags = IORESOURCE_BUSY | IORESOURCE_SYSTEM_RAM,
    .desc = IORES_DESC_CRASH_KERNEL,
};

resource crash_region_low = {
    .start = 0,
    .end = 0,
    .name = "Crash kernel",
    .flags = IORESOURCE_BUSY | IORESOURCE_SYSTEM_RAM,
    .desc = IORES_DESC_CRASH_KERNEL,
};

static const char crashkernel_name[] = "crashkernel=";
static const char *const suffix_high = ",high";
static const char *const suffix_low = ",low";

static bool value_ends_with(const char *value, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    return len >= n && !strncmp(value + len - n, suffix, n);
}

// The start of the value of the last "crashkernel=" option that ends with
// `suffix`, or, with no suffix, that ends with none of the known ones.
// Only whole options count: "xcrashkernel=" is another parameter.
static const char *get_last_crashkernel(const char *cmdline, const char *suffix)
{
    const size_t name_len = sizeof(crashkernel_name) - 1;
    const char *found = nullptr;

    for (const char *p = strstr(cmdline, crashkernel_name); p;
         p = strstr(p + 1, crashkernel_name)) {
        if (p != cmdline && p[-1] != ' ')
            continue;
        const char *value = p + name_len;
        const char *end = strchr(value, ' ');
        size_t len = end ? (size_t)(end - value) : strlen(value);

        if (suffix) {
            if (value_ends_with(value, len, suffix))
                found = value;
        } else if (!value_ends_with(value, len, suffix_high) &&
                   !value_ends_with(value, len, suffix_low)) {
            found = value;
        }
    }
    return found;
}

// The range-list form: the size of the first entry whose range holds the
// memory size, which is first rounded up to 128 MB so that firmware carve-outs
// do not move a machine into a lower range.
static int parse_crashkernel_mem(const char *cmdline, unsigned long long system_ram,
                                 unsigned long long *crash_size, unsigned long long *crash_base)
{
    const char *cur = cmdline;
    char *tmp;

    system_ram = ALIGN(system_ram, 128ULL << 20);
    for (;;) {
        unsigned long long start, end = ~0ULL, size;

        start = memparse(cur, &tmp);
        if (cur == tmp) {
            pr_warn("crashkernel: Memory value expected\n");
            return -EINVAL;
        }
        cur = tmp;
        if (*cur != '-') {
            pr_warn("crashkernel: '-' expected\n");
            return -EINVAL;
        }
        cur++;

        if (*cur != ':') {
            end = memparse(cur, &tmp);
            if (cur == tmp) {
                pr_warn("crashkernel: Memory value expected\n");
                return -EINVAL;
            }
            cur = tmp;
            if (end <= start) {
                pr_warn("crashkernel: end <= start\n");
                return -EINVAL;
            }
        }
        if (*cur != ':') {
            pr_warn("crashkernel: ':' expected\n");
            return -EINVAL;
        }
        cur++;

        size = memparse(cur, &tmp);
        if (cur == tmp) {
            pr_warn("Memory value expected\n");
            return -EINVAL;
        }
        cur = tmp;
        if (size >= system_ram) {
            pr_warn("crashkernel: invalid size\n");
            return -EINVAL;
        }

        if (system_ram >= start && system_ram < end) {
            *crash_size = size;
            break;
        }
        if (*cur != ',')
            break;
        cur++;
    }

    if (*crash_size > 0) {
        while (*cur && *cur != ' ' && *cur != '@')
            cur++;
        if (*cur == '@') {
            cur++;
            *crash_base = memparse(cur, &tmp);
            if (cur == tmp) {
                pr_warn("Memory value expected after '@'\n");
                return -EINVAL;
            }
        }
    } else {
        pr_info("crashkernel size resulted in zero bytes\n");
    }
    return 0;
}

// The plain form: a size, optionally "@" and a base.
static int parse_crashkernel_simple(const char *cmdline, unsigned long long *crash_size,
                                    unsigned long long *crash_base)
{
    const char *cur = cmdline;
    char *tmp;

    *crash_size = memparse(cur, &tmp);
    if (cur == tmp) {
        pr_warn("crashkernel: memory value expected\n");
        return -EINVAL;
    }
    cur = tmp;
    if (*cur == '@') {
        *crash_base = memparse(cur + 1, &tmp);
    } else if (*cur != ' ' && *cur != '\0') {
        pr_warn("crashkernel: unrecognized char: %c\n", *cur);
        return -EINVAL;
    }
    return 0;
}

// A size directly followed by the suffix and then the end of the option.
static int parse_crashkernel_suffix(const char *cmdline, unsigned long long *crash_size,
                                    const char *suffix)
{
    const char *cur = cmdline;
    char *tmp;
    size_t n = strlen(suffix);

    *crash_size = memparse(cur, &tmp);
    if (cur == tmp) {
        pr_warn("crashkernel: memory value expected\n");
        return -EINVAL;
    }
    cur = tmp;
    if (strncmp(cur, suffix, n)) {
        pr_warn("crashkernel: unrecognized char: %c\n", *cur);
        return -EINVAL;
    }
    cur += n;
    if (*cur != ' ' && *cur != '\0') {
        pr_warn("crashkernel: unrecognized char: %c\n", *cur);
        return -EINVAL;
    }
    return 0;
}

static int __parse_crashkernel(const char *cmdline, unsigned long long system_ram,
                               unsigned long long *crash_size, unsigned long long *crash_base,
                               const char *suffix)
{
    *crash_size = 0;
    *crash_base = 0;

    const char *ck_cmdline = get_last_crashkernel(cmdline, suffix);
    if (!ck_cmdline)
        return -ENOENT;

    if (suffix)
        return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);

    const char *first_colon = strchr(ck_cmdline, ':');
    const char *first_space = strchr(ck_cmdline, ' ');
    if (first_colon && (!first_space || first_colon < first_space))
        return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
    return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

int __init parse_crashkernel(const char *cmdline, unsigned long long system_ram,
                             unsigned long long *crash_size, unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);
}

int __init parse_crashkernel_high(const char *cmdline, unsigned long long system_ram,
                                  unsigned long long *crash_size, unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, suffix_high);
}

int __init parse_crashkernel_low(const char *cmdline, unsigned long long system_ram,
                                 unsigned long long *crash_size, unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, suffix_low);
}

int __init parse_crashkernel_dummy(char *arg)
{
    return 0;
}
early_param("crashkernel", parse_crashkernel_dummy);
