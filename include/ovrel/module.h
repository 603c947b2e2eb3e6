#pragma once
// Loadable modules as seen by code that pins them: a reference keeps a
// module from being unloaded while its code or data is in use. Built-in
// code has no module (null), for which every call below succeeds.
#include <ovrel/compiler.h>

struct module;

#ifdef MODULE
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)nullptr)
#endif

bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
// Asks user space to load the module named by the format.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(...) __request_module(true, __VA_ARGS__)
