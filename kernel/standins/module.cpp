// Stand-ins of loadable modules (modules).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// no modules: nothing to list in an oops report
STANDIN void print_modules(void) {}
// Nothing is loaded as a module: every owner is built in and stays.
STANDIN bool try_module_get(struct module *mod) { return true; }
STANDIN void module_put(struct module *mod) {}
// No module can be loaded on demand: every request fails as if no module
// carried the alias.
#include <ovrel/module.h>
STANDIN int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }
