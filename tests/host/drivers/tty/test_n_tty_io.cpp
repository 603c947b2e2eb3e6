// N_TTY reading (VMIN/VTIME, canonical lines, wiping) and writing with
// output processing.
#include "n_tty_fixture.h"
#include <ovrel/jiffies.h>
#include <ovrel/fcntl.h>
#include <host/uaccess.h>

TEST_F(NttyTest, NonCanonicalTiming)
{
    std::string got;
    // VMIN 0, VTIME 0: return at once with whatever is there
    set_raw(0, 0);
    EXPECT_EQ(read(got), 0);
    EXPECT_TRUE(fake_log.waits.empty());
    feed("ab");
    EXPECT_EQ(read(got), 2);

    // VMIN 0, VTIME 5: one wait of 5 tenths of a second
    set_raw(0, 5);
    EXPECT_EQ(read(got), 0);
    EXPECT_EQ(fake_log.waits, std::vector<long>{HZ / 2});

    // VMIN 3: three characters are enough, fewer make the reader wait
    set_raw(3, 0);
    feed("xyz");
    got.clear();
    EXPECT_EQ(read(got), 3);
    EXPECT_EQ(got, "xyz");
    fake_log.waits.clear();
    feed("q");
    got.clear();
    filp.f_flags = O_NONBLOCK;
    EXPECT_EQ(read(got), 1); // non-blocking: what there is
    filp.f_flags = 0;
}

TEST_F(NttyTest, NonBlockingReadWithNothingIsEagain)
{
    filp.f_flags = O_NONBLOCK;
    std::string got;
    EXPECT_EQ(read(got), -EAGAIN);
    feed("partial"); // no line end yet
    EXPECT_EQ(read(got), -EAGAIN);
}

TEST_F(NttyTest, CanonicalReadStopsAtTheLineEndAndContinues)
{
    feed("first\nsecond\n");
    std::string got;
    EXPECT_EQ(read(got, 3), 3);
    EXPECT_EQ(got, "fir");
    got.clear();
    EXPECT_EQ(read(got), 3);
    EXPECT_EQ(got, "st\n");
    got.clear();
    EXPECT_EQ(read(got), 7);
    EXPECT_EQ(got, "second\n");
}

TEST_F(NttyTest, LineLongerThanAReadPieceSpansContinuations)
{
    std::string line(200, 'p');
    feed(line + "\n");
    std::string got;
    EXPECT_EQ(read(got), 201);
    EXPECT_EQ(got, line + "\n");
}

TEST_F(NttyTest, CanonicalReadWithoutEchoWipesTheBuffer)
{
    set_termios(ICRNL, OPOST | ONLCR, ICANON);
    feed("secret\n");
    std::string got;
    read(got);
    EXPECT_EQ(got, "secret\n");
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(ld()->input_buf[i], 0) << i;
}

TEST_F(NttyTest, InputQueueSize)
{
    feed("ab\ncd");
    int n = -1;
    host_user_map(&n, sizeof(n));
    EXPECT_EQ(ldops.ioctl(&tty, TIOCINQ, (unsigned long)&n), 0);
    EXPECT_EQ(n, 3); // only complete lines count in canonical mode
    host_user_unmap(&n, sizeof(n));
}

TEST_F(NttyTest, OutputProcessing)
{
    struct {
        u32 oflag;
        std::string in;
        std::string out;
    } cases[] = {
        {OPOST | ONLCR, "a\nb\n", "a\r\nb\r\n"},
        {OPOST, "a\nb", "a\nb"},
        {OPOST | OCRNL, "a\rb", "a\nb"},
        {OPOST | ONOCR, "\rab\r", "ab\r"},
        {OPOST | OLCUC, "abC1", "ABC1"},
        {OPOST | XTABS, "ab\tc", "ab      c"},
        {0, "a\n\t", "a\n\t"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        set_termios(0, c.oflag, 0);
        ld()->column = 0;
        fake_out.clear();
        EXPECT_EQ(write(c.in), (ssize_t)c.in.size());
        EXPECT_EQ(fake_out, c.out);
    }
}

TEST_F(NttyTest, OnlcrResetsTheColumn)
{
    write("abc");
    EXPECT_EQ(ld()->column, 3u);
    write("\n");
    EXPECT_EQ(ld()->column, 0u);
    write("\t");
    EXPECT_EQ(ld()->column, 8u);
}

TEST_F(NttyTest, WriteStopsAtTheDriversRoom)
{
    fake_room = 10;
    filp.f_flags = O_NONBLOCK;
    EXPECT_EQ(write(std::string(100, 'w')), 10);
    EXPECT_EQ(fake_out.size(), 10u);
    // nothing fits at all: the error
    EXPECT_EQ(write("x"), -EAGAIN);
}
