// SysRq key rules: table slots of characters, the enable mask, the help
// line (each operation once, at its first key) and the keyboard's characters.
#include <gtest/gtest.h>
#include <string>
#include <ovrel/sysrq.h>

TEST(SysrqKeys, TableSlots)
{
    struct {
        u8 key;
        int index;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'z', 35}, {'A', 36}, {'Z', 61},
                 {'/', -1}, {':', -1}, {'@', -1}, {'[', -1}, {'`', -1}, {'{', -1}, {0, -1}, {0xe1, -1}};
    for (auto &c : cases) {
        EXPECT_EQ(sysrq_key_table_index(c.key), c.index) << (int)c.key;
        if (c.index >= 0)
            EXPECT_EQ(sysrq_index_key(c.index), c.key);
    }
    // every slot maps back to its own key
    for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++)
        EXPECT_EQ(sysrq_key_table_index(sysrq_index_key(i)), i);
}

TEST(SysrqKeys, EnableMask)
{
    // the default mask lets log level, keyboard, sync, remount, reboot and
    // the real-time nice through, but not the dumps or the signals
    EXPECT_TRUE(sysrq_op_allowed(SYSRQ_DEFAULT_ENABLE, false, SYSRQ_ENABLE_LOG));
    EXPECT_TRUE(sysrq_op_allowed(SYSRQ_DEFAULT_ENABLE, false, SYSRQ_ENABLE_BOOT));
    EXPECT_FALSE(sysrq_op_allowed(SYSRQ_DEFAULT_ENABLE, false, SYSRQ_ENABLE_DUMP));
    EXPECT_TRUE(sysrq_op_allowed(SYSRQ_DEFAULT_ENABLE, false, SYSRQ_ENABLE_RTNICE));
    EXPECT_FALSE(sysrq_op_allowed(SYSRQ_DEFAULT_ENABLE, false, SYSRQ_ENABLE_SIGNAL));
    EXPECT_FALSE(sysrq_op_allowed(SYSRQ_DEFAULT_ENABLE, false, 0)); // 'q' needs the whole mask
    EXPECT_TRUE(sysrq_op_allowed(1, false, 0));
    EXPECT_TRUE(sysrq_op_allowed(1, false, SYSRQ_ENABLE_DUMP));
    EXPECT_TRUE(sysrq_op_allowed(0, true, SYSRQ_ENABLE_DUMP)); // always enabled
    EXPECT_FALSE(sysrq_op_allowed(0, false, SYSRQ_ENABLE_LOG));
}

TEST(SysrqKeys, HelpNamesEachOperationOnce)
{
    static void (*nop)(u8) = [](u8) {};
    sysrq_operation digits = {nop, "loglevel(0-9)", "x", 0};
    sysrq_operation boot = {nop, "reboot(b)", "x", 0};
    sysrq_operation upper = {nop, "upper(B)", "x", 0};
    const sysrq_operation *table[SYSRQ_KEY_TABLE_SIZE] = {};
    for (int i = 0; i < 10; i++)
        table[i] = &digits;
    table[sysrq_key_table_index('b')] = &boot;
    table[sysrq_key_table_index('B')] = &upper;
    table[sysrq_key_table_index('x')] = &boot; // shared: named at 'b' only
    char buf[256];
    int n = sysrq_help_text(table, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "HELP : loglevel(0-9) reboot(b) upper(B) \n");
    EXPECT_EQ((size_t)n, std::string(buf).size());

    const sysrq_operation *empty[SYSRQ_KEY_TABLE_SIZE] = {};
    sysrq_help_text(empty, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "HELP : \n");
}

TEST(SysrqKeys, KeyboardCharacters)
{
    struct {
        unsigned int code;
        u8 ch;
    } cases[] = {
        {1, 0x1b}, {2, '1'}, {10, '9'}, {11, '0'}, {12, '-'}, {13, '='}, {14, 0x7f}, {15, '\t'},
        {16, 'q'}, {25, 'p'}, {26, '['}, {27, ']'}, {28, '\r'}, {29, 0}, {30, 'a'}, {38, 'l'},
        {39, ';'}, {40, '\''}, {41, '`'}, {42, 0}, {43, '\\'}, {44, 'z'}, {50, 'm'}, {51, ','},
        {52, '.'}, {53, '/'}, {54, 0}, {55, '*'}, {56, 0}, {57, ' '}, {58, 0}, {59, 0x81},
        {68, 0x8a}, {69, 0}, {70, 0}, {71, '7'}, {73, '9'}, {74, '-'}, {75, '4'}, {77, '6'},
        {78, '+'}, {79, '1'}, {81, '3'}, {82, '0'}, {83, 0x7f}, {84, 0}, {86, 0x8b}, {87, 0x8c},
        {88, 0}, {98, '\r'}, {99, 0}, {100, '/'}, {101, 0}, {127, 0}, {128, 0}, {0x2ff, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(sysrq_keycode_to_char(c.code), c.ch) << c.code;
    // the letter rows in keyboard order
    const char *rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    unsigned int first[] = {16, 30, 44};
    for (int r = 0; r < 3; r++)
        for (unsigned int i = 0; rows[r][i]; i++)
            EXPECT_EQ(sysrq_keycode_to_char(first[r] + i), (u8)rows[r][i]);
}
