// The kernel's own exception table: sorted once at boot, searched by the
// fault handlers.
#include <ovrel/extable.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>

extern "C" exception_table_entry __start___ex_table[], __stop___ex_table[];

void __init sort_main_extable(void)
{
    if (+__stop___ex_table > +__start___ex_table) {
        pr_notice("Sorting __ex_table...\n");
        sort_extable(__start___ex_table, __stop___ex_table);
    }
}

const exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
    return search_extable(__start___ex_table, (size_t)(__stop___ex_table - __start___ex_table),
                          addr);
}

// Loadable modules and BPF programs bring tables of their own; neither
// exists yet, so the kernel's table is the only one.
const exception_table_entry *search_exception_tables(unsigned long addr)
{
    return search_kernel_exception_table(addr);
}
