// Stand-ins of loadable modules (modules).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// no modules: nothing to list in an oops report
STANDIN void print_modules(void) {}
// Nothing is loaded as a module: every owner is built in and stays.
STANDIN bool try_module_get(struct module *mod) { return true; }
STANDIN void module_put(struct module *mod) {}
STANDIN void __module_get(struct module *mod) {}
// No module loader: a request is noted in the log and fails.
STANDIN int __request_module(bool wait, const char *fmt, ...)
{
    char name[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    pr_info("request_module: %s: no module loader\n", name);
    return -ENOENT;
}
