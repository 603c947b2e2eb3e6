#pragma once
// Symbol lookup for printing code addresses (the symbol service of the log
// and modules subsystem). Each writer renders into a buffer of
// KSYM_SYMBOL_LEN bytes and answers the text length.
#include <ovrel/compiler.h>

#define KSYM_NAME_LEN 512
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s %s]") + (KSYM_NAME_LEN - 1) + \
                         2 * (BITS_PER_LONG * 3 / 10) + (56 - 1) + 1 + 40)

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

// The kernel symbol table: the image's text symbols, generated at build time
// (tools/kallsyms.py) and linked into the image. Lookups take no lock; the
// walkers may sleep between symbols.
struct module;

// Size and offset of the symbol that contains `addr`; false when none does.
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
                                 unsigned long *offset);
// Name of the symbol that contains `addr`, written to `namebuf`
// (KSYM_NAME_LEN bytes), or null. `modname` (null for the kernel's own
// symbols), `symbolsize` and `offset` may be null when not wanted.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            const char **modname, char *namebuf);
// The same with the module's build id (always null here).
const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize,
                                    unsigned long *offset, const char **modname,
                                    const unsigned char **modbuildid, char *namebuf);
// 0 with the name in `symname` (KSYM_NAME_LEN bytes), or -ERANGE.
int lookup_symbol_name(unsigned long addr, char *symname);
// 0 with size, offset, module name (empty for the kernel; 56 bytes) and
// name, or -ERANGE.
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
                        char *modname, char *name);
// Address of the first symbol of that name (lowest address), or 0.
unsigned long kallsyms_lookup_name(const char *name);
// Calls `fn` for every kernel symbol in address order until it answers
// non-zero; answers that value, or 0.
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, module *mod,
                                      unsigned long addr),
                            void *data);
// Calls `fn` for every kernel symbol named `name` until it answers non-zero;
// answers that value, or 0 (also when there is no such symbol).
int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name,
                                  void *data);
