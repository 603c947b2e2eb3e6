// Host tests of console registration and printing: boot consoles replaced by
// real ones, the "console=" table, level filtering and dropped-record lines.
#include "../../../../kernel/printk/internal.h"
#include <ovrel/console.h>
#include <host/clock.h>
#include <host/support.h>

namespace {

struct fake_console {
    console con{};
    std::string out;
    std::string setup_options = "-";
    int setups = 0;
    static void write(console *c, const char *s, unsigned n)
    {
        reinterpret_cast<fake_console *>(c)->out.append(s, n);
    }
    static tty_driver *device(console *c, int *index)
    {
        *index = c->index;
        return (tty_driver *)c; // any non-null driver
    }
    static int setup(console *c, char *options)
    {
        auto *f = reinterpret_cast<fake_console *>(c);
        f->setups++;
        f->setup_options = options ? options : "(null)";
        return 0;
    }
    fake_console(const char *name, short flags, bool with_device, short index = -1)
    {
        strcpy(con.name, name);
        con.write = write;
        con.setup = setup;
        if (with_device)
            con.device = device;
        con.flags = flags;
        con.index = index;
    }
};

TEST(Console, BootConsoleReplayAndHandOverToRealConsole)
{
    host_clock_set(2500000);
    printk(KERN_ERR "early message\n");
    fake_console boot("early", CON_PRINTBUFFER | CON_BOOT, false);
    register_console(&boot.con);
    EXPECT_TRUE(boot.con.flags & CON_ENABLED);
    EXPECT_TRUE(boot.con.flags & CON_CONSDEV);
    EXPECT_EQ(boot.con.index, 0);
    EXPECT_EQ(console_drivers, &boot.con);
    // the boot console shows the log from the start, with time stamps
    EXPECT_NE(boot.out.find("[    0.002500] early message\n"), std::string::npos);
    EXPECT_NE(boot.out.find("printk: bootconsole [early0] enabled\n"), std::string::npos);

    // a real console with a terminal device replaces it without replaying
    fake_console real("ttyS", CON_PRINTBUFFER, true);
    register_console(&real.con);
    EXPECT_EQ(console_drivers, &real.con);
    EXPECT_TRUE(real.con.flags & CON_CONSDEV);
    EXPECT_FALSE(real.con.flags & CON_PRINTBUFFER);
    EXPECT_EQ(real.con.next, nullptr); // the boot console is gone
    EXPECT_FALSE(boot.con.flags & CON_ENABLED);
    EXPECT_EQ(real.out.find("early message"), std::string::npos);
    EXPECT_NE(real.out.find("printk: console [ttyS0] enabled\n"), std::string::npos);
    EXPECT_NE(real.out.find("printk: bootconsole [early0] disabled\n"), std::string::npos);
    EXPECT_NE(boot.out.find("printk: console [ttyS0] enabled\n"), std::string::npos);

    // a boot console after a real one is refused
    fake_console late("late", CON_BOOT, false);
    register_console(&late.con);
    EXPECT_NE(real.out.find("printk: Too late to register bootconsole late-1\n"), std::string::npos);
    EXPECT_EQ(unregister_console(&late.con), -ENODEV);

    // registering twice warns and changes nothing
    int warnings = host_warnings();
    register_console(&real.con);
    EXPECT_EQ(host_warnings(), warnings + 1);

    EXPECT_EQ(unregister_console(&real.con), 0);
    EXPECT_EQ(console_drivers, nullptr);
    host_clock_set(-1);
    host_log_take();
}

TEST(Console, LevelFilterAndIgnoreLoglevel)
{
    host_clock_set(0);
    fake_console c("lvl", 0, false);
    register_console(&c.con);
    c.out.clear();
    printk(KERN_DEBUG "debug hidden\n");
    printk(KERN_INFO "info shown\n");
    EXPECT_EQ(c.out, "[    0.000000] info shown\n");
    ignore_loglevel = true;
    printk(KERN_DEBUG "debug shown\n");
    ignore_loglevel = false;
    EXPECT_EQ(c.out, "[    0.000000] info shown\n[    0.000000] debug shown\n");
    // console level 15 lets everything through
    int saved = console_loglevel;
    console_no_auto_verbose = true; // "printk.console_no_auto_verbose"
    console_verbose();
    EXPECT_EQ(console_loglevel, saved);
    console_no_auto_verbose = false;
    console_verbose();
    EXPECT_EQ(console_loglevel, 15);
    console_loglevel = saved;

    // a multi-line record prints every line with the prefix
    c.out.clear();
    printk_time = false;
    printk(KERN_INFO "one\ntwo\n");
    printk_time = true;
    EXPECT_EQ(c.out, "one\ntwo\n");
    EXPECT_EQ(unregister_console(&c.con), 0);
    host_clock_set(-1);
    host_log_take();
}

TEST(Console, StoppedConsoleReportsDroppedRecords)
{
    host_clock_set(0);
    fake_console c("drop", 0, false);
    register_console(&c.con);
    console_stop(&c.con);
    c.out.clear();
    // more records than the ring holds descriptors for
    unsigned descs = 1U << prb->desc_ring.count_bits;
    for (unsigned i = 0; i < descs + 100; i++)
        printk(KERN_INFO "r%u\n", i);
    EXPECT_EQ(c.out, "");
    console_start(&c.con);
    ASSERT_EQ(c.out.rfind("** ", 0), 0u) << c.out.substr(0, 80);
    EXPECT_NE(c.out.find(" printk messages dropped **\n[    0.000000] r"), std::string::npos);
    EXPECT_NE(c.out.find("] r" + std::to_string(descs + 99) + "\n"), std::string::npos);
    EXPECT_EQ(unregister_console(&c.con), 0);
    host_clock_set(-1);
    host_log_take();
}

TEST(Console, CpuHotplugCallbackPrintsPendingRecords)
{
    fake_console c("hp", 0, false);
    register_console(&c.con);
    c.out.clear();
    // stored but left for the next printer
    printk_deferred(KERN_ERR "pending on hotplug\n");
    EXPECT_EQ(c.out.find("pending on hotplug"), std::string::npos);
    EXPECT_EQ(console_cpu_notify(1), 0);
    EXPECT_NE(c.out.find("pending on hotplug\n"), std::string::npos);
    EXPECT_EQ(unregister_console(&c.con), 0);
    host_log_take();
}

TEST(Console, ExtendedConsolePrintsKmsgFormat)
{
    fake_console c("ext", CON_EXTENDED, false);
    register_console(&c.con);
    c.out.clear();
    printk(KERN_WARNING "x\ty\n");
    ASSERT_FALSE(c.out.empty());
    EXPECT_EQ(c.out.substr(0, 2), "4,");
    EXPECT_NE(c.out.find(",-;x\\x09y\n"), std::string::npos);
    EXPECT_EQ(unregister_console(&c.con), 0);
    host_log_take();
}

// Changes the preferred-console table for good: keep last in this file.
TEST(Console, CommandLineChoosesConsoles)
{
    struct {
        const char *opt;
    } opts[] = {{"ttyS0,115200"}, {"1"}, {""}, {"null"}, {"ttyAMA0"}};
    // the table keeps pointers into the command line, which stays
    static char cmdline[5][32];
    int i = 0;
    for (auto &o : opts) {
        strcpy(cmdline[i], o.opt);
        EXPECT_EQ(console_setup(cmdline[i++]), 1);
    }
    // ttyS index 0 is matched by name, takes the index and its options
    fake_console s0("ttyS", 0, true);
    register_console(&s0.con);
    EXPECT_TRUE(s0.con.flags & CON_ENABLED);
    EXPECT_EQ(s0.con.index, 0);
    EXPECT_EQ(s0.setup_options, "115200");
    fake_console s1("ttyS", 0, true, 1);
    register_console(&s1.con);
    EXPECT_TRUE(s1.con.flags & CON_ENABLED);
    EXPECT_EQ(s1.setup_options, "(null)");
    fake_console tn("ttynull", 0, false);
    register_console(&tn.con);
    EXPECT_TRUE(tn.con.flags & CON_ENABLED);
    // the preferred console becomes the head
    fake_console ama("ttyAMA", 0, true);
    register_console(&ama.con);
    EXPECT_EQ(console_drivers, &ama.con);
    EXPECT_TRUE(ama.con.flags & CON_CONSDEV);
    EXPECT_FALSE(s0.con.flags & CON_CONSDEV);
    // an unnamed console is not enabled
    fake_console other("other", 0, true);
    register_console(&other.con);
    EXPECT_FALSE(other.con.flags & CON_ENABLED);

    // repeating a name and index only moves the preferred mark; the table
    // holds 8 entries (4 used so far: ttyS0, ttyS1, ttynull0, ttyAMA0)
    EXPECT_EQ(add_preferred_console("ttyS", 0, nullptr), 0);
    for (i = 0; i < 4; i++)
        EXPECT_EQ(add_preferred_console("hvc", i, nullptr), 0);
    EXPECT_EQ(add_preferred_console("hvc", 9, nullptr), -E2BIG);
    EXPECT_EQ(add_preferred_console("hvc", 1, nullptr), 0);

    for (auto *c : {&s0, &s1, &tn, &ama})
        EXPECT_EQ(unregister_console(&c->con), 0);
    EXPECT_EQ(console_drivers, nullptr);
    host_log_take();
}

} // namespace
