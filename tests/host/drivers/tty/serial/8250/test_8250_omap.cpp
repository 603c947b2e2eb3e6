// Host tests of the OMAP console-name rewrite: "console=ttyO<n>[,options]"
// becomes a preferred "ttyS<n>" with the same options, and the user is told.
#include <ovrel/serial_8250.h>
#include <ovrel/init.h>
#include <ovrel/string.h>
#include <host/support.h>
#include <string>

namespace {

struct ttys_console {
    console con = {};
    std::string options = "-";
    static int setup(console *c, char *o)
    {
        reinterpret_cast<ttys_console *>(c)->options = o ? o : "(none)";
        return 0;
    }
    static void write(console *, const char *, unsigned) {}
    static tty_driver *device(console *c, int *index)
    {
        *index = c->index;
        return (tty_driver *)c;
    }
    ttys_console()
    {
        strcpy(con.name, "ttyS");
        con.setup = setup;
        con.write = write;
        con.device = device;
        con.index = -1;
    }
};

TEST(Omap8250ConsoleFixup, OldNameBecomesTtyS)
{
    static const char *untouched[] = {
        "root=/dev/ram console=ttyS0,115200",
        "console=ttyS1 console=ttyO2",       // a ttyS console wins
        "console=ttyOx",                     // no digit
        "console=ttyAMA0",
    };
    for (const char *line : untouched) {
        strscpy(boot_cmdline_text, line, sizeof(boot_cmdline_text));
        host_log_take();
        EXPECT_EQ(omap8250_console_fixup(), 0);
        EXPECT_EQ(host_log_take().find("WARNING"), std::string::npos) << line;
    }

    // the preferred console it adds stays for the rest of the program: the
    // rewrite and what follows from it run in a child process
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            strscpy(boot_cmdline_text, "earlycon console=ttyO2,115200n8 root=/dev/mmcblk0p2",
                    sizeof(boot_cmdline_text));
            host_log_take();
            bool ok = omap8250_console_fixup() == 0;
            ok &= host_log_take() ==
                  "WARNING: Your 'console=ttyO2' has been replaced by 'ttyS2'\n"
                  "This ensures that you still see kernel messages. Please\n"
                  "update your kernel commandline.\n";
            // the preferred console: index 2 with the option text of that
            // parameter only
            ttys_console ttys;
            register_console(&ttys.con);
            ok &= (ttys.con.flags & CON_ENABLED) && ttys.con.index == 2;
            ok &= ttys.options == "115200n8";
            fprintf(stderr, "index %d options '%s'\n", ttys.con.index, ttys.options.c_str());
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "index 2 options '115200n8'");
    boot_cmdline_text[0] = 0;
}

} // namespace
