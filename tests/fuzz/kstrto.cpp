// Fuzzes the integer parsers and the option-string helpers.
#include <ovrel/cmdline.h>
#include <ovrel/kstrtox.h>
#include <ovrel/slab.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parsers need a terminated string. They stop at the first NUL, though s.size() also
    // counts the bytes after it.
    std::string s((const char *)data, size);
    const char *c = s.c_str();
    unsigned long long u;
    long long l;
    int i;
    u8 b;
    bool bo;
    for (unsigned base : {0u, 8u, 10u, 16u}) {
        (void)kstrtoull(c, base, &u);
        (void)kstrtoll(c, base, &l);
        (void)kstrtoint(c, base, &i);
        (void)kstrtou8(c, base, &b);
        char *end;
        simple_strtoull(c, &end, base);
        if (end < c || end > c + s.size())
            __builtin_trap();
        simple_strtol(c, &end, base);
        // Caps the scan at 0 to 6 characters.
        simple_strntoull(c, size % 7, &end, base);
    }
    (void)kstrtobool(c, &bo);
    // Slot 0 holds the count, so eight slots leave room for seven values.
    int ints[8];
    get_options(c, 8, ints);
    if (ints[0] > 7)
        __builtin_trap();
    // With no slots for values only the count is written, so one int is enough.
    int count;
    get_options(c, 0, &count);
    memparse(c, nullptr);
    // next_arg splits the text in place and needs a writable copy.
    std::string args = s;
    char *p = args.data();
    while (*p) {
        char *param, *val;
        p = next_arg(p, &param, &val);
    }
    parse_option_str(c, "opt");
    int argc;
    char **argv = argv_split(GFP_KERNEL, c, &argc);
    argv_free(argv);
    return 0;
}
