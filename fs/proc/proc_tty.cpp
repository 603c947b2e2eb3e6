// The terminal directories of /proc.
#include "internal.h"

#include <ovrel/init.h>
#include <ovrel/proc_fs.h>
#include <ovrel/tty_driver.h>
#include <ovrel/stat.h>

static proc_dir_entry *proc_tty_driver;

// /proc/tty/driver/NAME of a driver that has a table to show.
void proc_tty_register_driver(tty_driver *driver)
{
    if (!proc_tty_driver || !driver->driver_name || driver->proc_node || !driver->ops->proc_show)
        return;
    driver->proc_node = proc_create_single_data(driver->driver_name, 0, proc_tty_driver,
                                                driver->ops->proc_show, driver);
}

void proc_tty_unregister_driver(tty_driver *driver)
{
    if (!driver->proc_node)
        return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_node = nullptr;
}

void __init proc_tty_init(void)
{
    if (!proc_mkdir("tty", nullptr))
        return;
    (void)proc_mkdir("tty/ldisc", nullptr);
    // the driver files may show data that only root should see
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    // FIXME: "tty/ldiscs" and "tty/drivers" come with the terminal core's iterators.
}
