// Splitting a string into an argument vector, for running user-mode helpers.
#include <ovrel/cmdline.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "libmisc_ctype.h"

// Longest string argv_split copies.
#define ARGV_SPLIT_MAX 0x3fffff

// Counts the changes from space to non-space, so runs of spaces and those at either end add
// nothing.
static int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;

    for (; *str; str++) {
        bool space = lm_isspace(*str);
        if (was_space && !space)
            count++;
        was_space = space;
    }
    return count;
}

void argv_free(char **argv)
{
    if (!argv)
        return;
    // the duplicated string hides in the slot before the vector
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    char *argv_str, **argv, **argv_ret;
    bool was_space = true;
    int argc;

    argv_str = kstrndup(str, ARGV_SPLIT_MAX, gfp);
    if (!argv_str)
        return nullptr;

    // Counted on the copy, which the loop below also walks, so both see the same words. The two
    // extra slots hold the copy's pointer and the closing null: " a bc" gives 4 slots, copy, "a",
    // "bc" and null. A blank string gives argc 0 and a vector holding only the null.
    argc = count_argc(argv_str);
    argv = (char **)kmalloc_array(argc + 2, sizeof(*argv), gfp);
    if (!argv) {
        kfree(argv_str);
        return nullptr;
    }

    *argv = argv_str;
    argv_ret = ++argv;
    for (char *p = argv_str; *p; p++) {
        if (lm_isspace(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            *argv++ = p;
        }
    }
    *argv = nullptr;
    if (argcp)
        *argcp = argc;
    return argv_ret;
}
