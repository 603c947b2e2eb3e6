#pragma once
// Pure rules of program execution, shared by the kernel and the host tests:
// the size of the string area, the counting of string vectors, the script
// header parser and the bound on interpreter rewrites.
#include <ovrel/types.h>

// Bytes the argument and environment strings may take for a stack limit
// (min(6 MiB, limit / 4), at least 128 KiB).
unsigned long exec_arg_limit(unsigned long rlim_stack_cur);

// The lowest address the strings may reach below `top` for argc/envc
// strings, or 0 when the pointer space alone does not fit (-E2BIG).
unsigned long exec_str_floor(unsigned long top, unsigned long rlim_stack_cur, int argc, int envc);

// Counts a NULL-terminated vector through `read` (element i into *out:
// 0, or a negative error). Stops with -E2BIG past `max` elements, with
// -ERESTARTNOHAND when `stop` (may be null) says a fatal signal is pending.
// A null vector (`present` false) counts 0.
int exec_count_strings(bool present, int (*read)(void *ctx, unsigned long i, const void **out), void *ctx,
                       long max, bool (*stop)(void *ctx));

// What the script loader reads from the first line of a file.
struct script_line {
    unsigned int name;    // offset of the interpreter name
    unsigned int name_end; // offset just past it (a terminator or the line end)
    unsigned int arg;     // offset of the optional argument (0: none)
    unsigned int line_end; // offset of the end of the line (trailing whitespace trimmed)
};
// Parses the header buffer (size bytes, NUL-padded) of a "#!" file:
// 0, or -ENOEXEC when it is not a script the loader accepts. Writes nothing
// into the buffer; the caller puts the NULs at name_end and line_end.
int script_parse_line(const char *buf, unsigned int size, script_line *out);

// Whether another format search is allowed after `searches` (1..):
// at most BINPRM_MAX_SEARCHES searches per exec, else -ELOOP.
int exec_search_allowed(unsigned int searches);
