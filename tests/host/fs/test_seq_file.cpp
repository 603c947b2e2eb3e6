// Sequential files over a fake iterator: the buffer grows when one record
// does not fit, small reads give the same text as one large read, reads in
// the middle replay the iterator, and the number printers pad as asked.
#include <ovrel/seq_file.h>
#include <ovrel/file.h>
#include <ovrel/uio.h>
#include <ovrel/errno.h>

void seq_file_init(void);

namespace {

// Record i is "rec i\n", except record big_at, which is big bytes long.
struct gen {
    long records = 6;
    long big_at = 3;
    size_t big = 5000;
    int shows = 0;
};

void *gen_start(seq_file *m, loff_t *pos)
{
    gen *g = (gen *)m->private_data;
    return *pos < g->records ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void *gen_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return gen_start(m, pos);
}
void gen_stop(seq_file *, void *) {}
int gen_show(seq_file *m, void *v)
{
    gen *g = (gen *)m->private_data;
    long i = (long)(uintptr_t)v - 1;
    g->shows++;
    if (i == g->big_at) {
        std::string s(g->big - 1, 'x');
        seq_puts(m, s.c_str());
        seq_putc(m, '\n');
        return 0;
    }
    seq_printf(m, "rec %ld\n", i);
    return 0;
}
const seq_operations gen_ops = {gen_start, gen_stop, gen_next, gen_show};

std::string expected(const gen &g)
{
    std::string out;
    for (long i = 0; i < g.records; i++)
        out += i == g.big_at ? std::string(g.big - 1, 'x') + "\n" : "rec " + std::to_string(i) + "\n";
    return out;
}

struct seq_fixture : ::testing::Test {
    struct file f {};
    gen g;
    void SetUp() override
    {
        static bool once = (seq_file_init(), true);
        (void)once;
        ASSERT_EQ(seq_open(&f, &gen_ops), 0);
        m()->private_data = &g;
    }
    void TearDown() override { seq_release(nullptr, &f); }
    seq_file *m() { return (seq_file *)f.private_data; }
    // Reads from pos to the end in chunks of chunk bytes.
    std::string read_all(size_t chunk, loff_t pos = 0)
    {
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            kvec v = {buf.data(), chunk};
            iov_iter it;
            iov_iter_kvec(&it, ITER_DEST, &v, 1, chunk);
            kiocb k{};
            k.ki_filp = &f;
            k.ki_pos = pos;
            ssize_t n = seq_read_iter(&k, &it);
            EXPECT_GE(n, 0);
            if (n <= 0)
                break;
            EXPECT_EQ(k.ki_pos, pos + n);
            pos = k.ki_pos;
            out.append(buf.data(), (size_t)n);
        }
        return out;
    }
};

TEST_F(seq_fixture, OversizedRecordGrowsTheBuffer)
{
    EXPECT_EQ(read_all(65536), expected(g));
    EXPECT_EQ(m()->size, 8192u);
}

TEST_F(seq_fixture, SmallReadsGiveTheSameText)
{
    for (size_t chunk : {(size_t)1, (size_t)3, (size_t)7, (size_t)100, (size_t)4096})
        EXPECT_EQ(read_all(chunk), expected(g)) << chunk;
}

TEST_F(seq_fixture, ReadsInTheMiddleReplay)
{
    std::string all = expected(g);
    for (loff_t pos : {(loff_t)1, (loff_t)6, (loff_t)12, (loff_t)30, (loff_t)5000, (loff_t)all.size() - 1})
        EXPECT_EQ(read_all(64, pos), all.substr((size_t)pos)) << pos;
    EXPECT_EQ(read_all(64, (loff_t)all.size()), "");
}

TEST_F(seq_fixture, SeekRules)
{
    EXPECT_EQ(seq_lseek(&f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(seq_lseek(&f, 10, SEEK_SET), 10);
    EXPECT_EQ(f.f_pos, 10);
    EXPECT_EQ(seq_lseek(&f, 5, SEEK_CUR), 15);
    EXPECT_EQ(seq_lseek(&f, -20, SEEK_CUR), -EINVAL);
    // a seek to where the reader already is does not replay
    int shows = g.shows;
    EXPECT_EQ(seq_lseek(&f, 15, SEEK_SET), 15);
    EXPECT_EQ(g.shows, shows);
}

TEST(SeqOutput, NumbersAndPadding)
{
    char text[64];
    seq_file m{};
    m.buf = text;
    m.size = sizeof(text);
    auto put = [&](auto fn) {
        m.count = 0;
        fn();
        return std::string(text, m.count);
    };
    EXPECT_EQ(put([&] { seq_put_decimal_ull_width(&m, "", 42, 5); }), "   42");
    EXPECT_EQ(put([&] { seq_put_hex_ll(&m, nullptr, 0x1f, 4); }), "001f");
    EXPECT_EQ(put([&] { seq_put_hex_ll(&m, nullptr, 0, 0); }), "0");
    EXPECT_EQ(put([&] { seq_put_decimal_ll(&m, " ", -17); }), " -17");
    EXPECT_EQ(put([&] { seq_put_decimal_ull(&m, ", ", 7); }), ", 7");
    EXPECT_EQ(put([&] {
                  seq_setwidth(&m, 6);
                  seq_puts(&m, "ab");
                  seq_pad(&m, '|');
              }),
              "ab    |");
    // output that does not fit marks the overflow instead of writing part
    m.count = 60;
    seq_puts(&m, "0123456789");
    EXPECT_TRUE(seq_has_overflowed(&m));
    m.count = 0;
    EXPECT_EQ(seq_write(&m, text, sizeof(text)), -1);
    EXPECT_TRUE(seq_has_overflowed(&m));
}

TEST(SeqOutput, PathsAreEscaped)
{
    char text[64];
    seq_file m{};
    m.buf = text;
    m.size = sizeof(text);
    EXPECT_EQ(seq_path(&m, (const path *)"/a b\\c", " \t\n\\"), 12);
    EXPECT_EQ(std::string(text, m.count), "/a\\040b\\134c");
}

} // namespace
