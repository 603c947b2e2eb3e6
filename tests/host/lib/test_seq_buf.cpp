// Sequence buffers: sticky overflow, the exact room rules of each appender,
// and copying out to user memory and seq_files.
#include <ovrel/seq_buf.h>
#include <ovrel/hexdump.h>
#include <ovrel/sprintf.h>
#include <host/seq_file.h>
#include <host/support.h>
#include <host/uaccess.h>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string used(const seq_buf &s) { return std::string(s.buffer, seq_buf_used(&s)); }

TEST(SeqBuf, RoomRulesAndStickyOverflow)
{
    char mem[8];
    seq_buf s;

    seq_buf_init(&s, mem, 4);
    EXPECT_EQ(seq_buf_puts(&s, "abc"), 0); // the string and its NUL fit
    EXPECT_EQ(s.len, 3u);
    EXPECT_EQ(seq_buf_putc(&s, 'd'), 0);
    EXPECT_EQ(s.len, 4u);
    EXPECT_EQ(seq_buf_putc(&s, 'e'), -1);
    EXPECT_EQ(s.len, 5u);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(used(s), "abcd");
    // overflow is sticky, even for appends that would fit
    EXPECT_EQ(seq_buf_putmem(&s, "", 0), -1);
    EXPECT_EQ(seq_buf_puts(&s, ""), -1);
    EXPECT_EQ(seq_buf_printf(&s, "%s", ""), -1);

    // printf needs room for its terminator; a failed one changes nothing counted
    seq_buf_init(&s, mem, 4);
    EXPECT_EQ(seq_buf_printf(&s, "abcd"), -1);
    EXPECT_EQ(s.len, 5u);
    seq_buf_clear(&s);
    EXPECT_EQ(seq_buf_printf(&s, "a%d", 12), 0);
    EXPECT_EQ(used(s), "a12");
    EXPECT_EQ(seq_buf_printf(&s, "x"), -1);

    // puts needs len + strlen + 1; putmem only its bytes
    seq_buf_init(&s, mem, 4);
    EXPECT_EQ(seq_buf_puts(&s, "abcd"), -1);
    EXPECT_EQ(s.len, 5u);
    seq_buf_clear(&s);
    EXPECT_EQ(seq_buf_putmem(&s, "ab\0d", 4), 0);
    EXPECT_EQ(used(s), std::string("ab\0d", 4));
}

TEST(SeqBuf, ZeroSizeWarnsInEveryAppender)
{
    char mem[1];
    seq_buf s;
    u32 bin[4];
    bprintf(bin, 4, "%d", 1);

    int before = host_warnings();
    auto check = [&](int r) {
        EXPECT_GT(host_warnings(), before);
        before = host_warnings();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(s.len, 1u);
        seq_buf_init(&s, mem, 0);
    };
    seq_buf_init(&s, mem, 0);
    check(seq_buf_printf(&s, "x"));
    check(seq_buf_bprintf(&s, "%d", bin));
    check(seq_buf_puts(&s, "x"));
    check(seq_buf_putc(&s, 'x'));
    check(seq_buf_putmem(&s, "x", 1));
    check(seq_buf_putmem_hex(&s, "x", 1));
    check(seq_buf_path(&s, host_path("/x"), ""));
    check(seq_buf_hex_dump(&s, "", DUMP_PREFIX_NONE, 16, 1, "x", 1, false));
    host_log_take();
}

TEST(SeqBuf, HexAndBinaryAppenders)
{
    char mem[64];
    seq_buf s;
    const u8 bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    seq_buf_init(&s, mem, sizeof(mem));
    EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, 3), 0);
    EXPECT_EQ(used(s), "030201 ");
    seq_buf_clear(&s);
    EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, 10), 0); // groups of eight
    EXPECT_EQ(used(s), "0807060504030201 0a09 ");
    seq_buf_init(&s, mem, 20);
    EXPECT_EQ(seq_buf_putmem_hex(&s, bytes, 10), -1);
    EXPECT_EQ(s.len, 21u);
    EXPECT_EQ(used(s).substr(0, 17), "0807060504030201 ");

    u32 bin[8];
    bprintf(bin, 8, "%s=%d", "v", -4);
    seq_buf_init(&s, mem, 5);
    EXPECT_EQ(seq_buf_bprintf(&s, "%s=%d", bin), 0);
    EXPECT_EQ(used(s), "v=-4");
    EXPECT_EQ(seq_buf_bprintf(&s, "%s=%d", bin), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST(SeqBuf, HexDumpLines)
{
    char mem[512];
    seq_buf s;
    u8 data[40];
    for (int i = 0; i < 40; i++)
        data[i] = (u8)(0x41 + i);

    seq_buf_init(&s, mem, sizeof(mem));
    EXPECT_EQ(seq_buf_hex_dump(&s, "pfx ", DUMP_PREFIX_OFFSET, 17, 4, data, 40, true), 0);
    // rows of 16 (17 is not a row size), each line as the hex-dump helper makes it
    std::string want;
    for (int off = 0; off < 40; off += 16) {
        char line[200], full[256];
        hex_dump_to_buffer(data + off, std::min(16, 40 - off), 16, 4, line, sizeof(line), true);
        snprintf(full, sizeof(full), "pfx %.8x: %s\n", off, line);
        want += full;
    }
    EXPECT_EQ(used(s), want);

    seq_buf_init(&s, mem, sizeof(mem));
    EXPECT_EQ(seq_buf_hex_dump(&s, "", DUMP_PREFIX_NONE, 32, 1, data, 3, false), 0);
    EXPECT_EQ(used(s), "41 42 43\n");

    // stops at the first line that does not fit
    seq_buf_init(&s, mem, 100);
    EXPECT_EQ(seq_buf_hex_dump(&s, "", DUMP_PREFIX_OFFSET, 16, 1, data, 40, true), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(s.len, 101u);
    char line[200], first[256];
    hex_dump_to_buffer(data, 16, 16, 1, line, sizeof(line), true);
    int n = snprintf(first, sizeof(first), "%.8x: %s\n", 0, line);
    EXPECT_EQ(used(s).substr(0, n), first);
}

TEST(SeqBuf, Path)
{
    char mem[32];
    seq_buf s;

    seq_buf_init(&s, mem, sizeof(mem));
    EXPECT_EQ(seq_buf_puts(&s, "at "), 0);
    EXPECT_EQ(seq_buf_path(&s, host_path("/a b/c\td"), " \t"), 14);
    EXPECT_EQ(used(s), "at /a\\040b/c\\011d");
    // a path that does not fit marks overflow and keeps the text before it
    seq_buf_init(&s, mem, 8);
    EXPECT_EQ(seq_buf_puts(&s, "at "), 0);
    EXPECT_EQ(seq_buf_path(&s, host_path("/abcdef"), ""), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(used(s).substr(0, 3), "at ");
    // room for the path but not for its escapes
    seq_buf_init(&s, mem, 8);
    EXPECT_EQ(seq_buf_path(&s, host_path("/a b"), " "), 7);
    seq_buf_init(&s, mem, 6);
    EXPECT_EQ(seq_buf_path(&s, host_path("/a b"), " "), -1);
}

TEST(SeqBuf, CopyOut)
{
    char mem[32];
    seq_buf s;
    host_user_buffer ub(4096);

    seq_buf_init(&s, mem, sizeof(mem));
    seq_buf_puts(&s, "hello world");
    EXPECT_EQ(seq_buf_to_user(&s, ub.data, 0), 0);
    EXPECT_EQ(seq_buf_to_user(&s, ub.data, 5), 5);
    EXPECT_EQ(std::string(ub.data, 5), "hello");
    EXPECT_EQ(seq_buf_to_user(&s, ub.data, 100), 6);
    EXPECT_EQ(std::string(ub.data, 6), " world");
    EXPECT_EQ(seq_buf_to_user(&s, ub.data, 100), -16);

    // a fault: nothing copied keeps the position; a partial copy advances it
    seq_buf_clear(&s);
    seq_buf_puts(&s, "abcdefgh");
    host_user_unmap(ub.data + 3, ub.len - 3);
    EXPECT_EQ(seq_buf_to_user(&s, ub.data + 3, 4), -14);
    EXPECT_EQ(s.read_position, 0u);
    EXPECT_EQ(seq_buf_to_user(&s, ub.data, 8), 3);
    EXPECT_EQ(s.read_position, 3u);
    host_user_map(ub.data + 3, ub.len - 3);

    // an overflowed buffer copies out what it holds
    seq_buf_init(&s, mem, 4);
    seq_buf_putmem(&s, "abcd", 4);
    seq_buf_putmem(&s, "x", 1);
    EXPECT_EQ(seq_buf_to_user(&s, ub.data, 100), 4);

    host_seq_file f;
    EXPECT_EQ(seq_buf_print_seq(f.file(), &s), 0);
    EXPECT_EQ(f.out, "abcd");
}

} // namespace
