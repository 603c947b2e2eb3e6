// The terminal directories of /proc.
#include "internal.h"

#include <ovrel/init.h>
#include <ovrel/stat.h>

static proc_dir_entry *proc_tty_driver;

void proc_tty_register_driver(tty_driver *driver)
{
    // FIXME: the per-driver files need the terminal drivers' proc show operation.
    (void)driver;
}

void proc_tty_unregister_driver(tty_driver *driver) { (void)driver; }

void __init proc_tty_init(void)
{
    if (!proc_mkdir("tty", nullptr))
        return;
    (void)proc_mkdir("tty/ldisc", nullptr);
    // the driver files may show data that only root should see
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    // FIXME: "tty/ldiscs" and "tty/drivers" come with the terminal core's iterators.
}
