#pragma once
// Internals shared by the dynamic-debug files of lib/.
#include <ovrel/dynamic_debug.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>

// The sites of one module (or of one built-in module name).
struct ddebug_table {
    list_head link;
    list_head maps; // ddebug_class_map records of this module
    const char *mod_name;
    unsigned int num_ddebugs;
    _ddebug *ddebugs;
};

// Largest control-file write plus its terminator.
#define USER_BUF_PAGE 4096

extern mutex ddebug_tables_mutex;
extern list_head ddebug_tables;

int __ddebug_add_module(_ddebug *tab, unsigned int n, ddebug_class_map *classes,
                        unsigned int num_classes, const char *modname);
void ddebug_remove_all_tables(void);
char *ddebug_describe_flags(unsigned int flags, char *buf);

// next_arg of the option helpers.
#include <ovrel/cmdline.h>
static inline char *next_arg_skip_spaces(char *args, char **param, char **val)
{
    while (*args == ' ' || (*args >= '\t' && *args <= '\r'))
        args++;
    return next_arg(args, param, val);
}
