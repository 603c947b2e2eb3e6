// The portable rules of SysRq: which slot of the key table a character
// uses, whether the enable mask lets an operation run, the text of the help
// line, and the characters of a US keyboard's key codes (for the keyboard
// filter).
#include <ovrel/sysrq.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

int sysrq_key_table_index(u8 key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z')
        return key - 'A' + 36;
    return -1;
}

u8 sysrq_index_key(int index)
{
    if (index < 10)
        return (u8)('0' + index);
    if (index < 36)
        return (u8)('a' + index - 10);
    return (u8)('A' + index - 36);
}

bool sysrq_op_allowed(int mask, bool always_enabled, int op_mask)
{
    if (always_enabled || mask == SYSRQ_ENABLE_ALL)
        return true;
    return (mask & op_mask) != 0;
}

int sysrq_help_text(const sysrq_operation *const *table, char *buf, size_t size)
{
    int len = scnprintf(buf, size, "HELP : ");
    for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++) {
        if (!table[i])
            continue;
        // An operation shared by several keys is named once, at its first.
        bool seen = false;
        for (int j = 0; j < i && !seen; j++)
            seen = table[j] == table[i];
        if (!seen)
            len += scnprintf(buf + len, size - len, "%s ", table[i]->help_msg);
    }
    len += scnprintf(buf + len, size - len, "\n");
    return len;
}

// Key code -> character on a US keyboard; 0 where there is none.
static const u8 sysrq_xlate[128] = {
    0,    0x1b, '1', '2', '3',  '4', '5',  '6',  '7',  '8',  '9',  '0',  '-',  '=',  0x7f, '\t', // 0-15
    'q',  'w',  'e', 'r', 't',  'y', 'u',  'i',  'o',  'p',  '[',  ']',  '\r', 0,    'a',  's',  // 16-31
    'd',  'f',  'g', 'h', 'j',  'k', 'l',  ';',  '\'', '`',  0,    '\\', 'z',  'x',  'c',  'v',  // 32-47
    'b',  'n',  'm', ',', '.',  '/', 0,    '*',  0,    ' ',  0,    0x81, 0x82, 0x83, 0x84, 0x85, // 48-63
    0x86, 0x87, 0x88, 0x89, 0x8a, 0, 0,    '7',  '8',  '9',  '-',  '4',  '5',  '6',  '+',  '1',  // 64-79
    '2',  '3',  '0', 0x7f, 0,   0,   0x8b, 0x8c, 0,    0,    0,    0,    0,    0,    0,    0,    // 80-95
    0,    0,    '\r', 0,  '/',  0,   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    // 96-111
    0,    0,    0,   0,   0,    0,   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    // 112-127
};

u8 sysrq_keycode_to_char(unsigned int keycode)
{
    return keycode < sizeof(sysrq_xlate) ? sysrq_xlate[keycode] : 0;
}
