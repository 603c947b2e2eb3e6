// Host tests of the lockless log ring buffer: sequences, wrap and overwrite,
// continuation records, data-less records and many concurrent writers.
#include <ovrel/printk_ringbuffer.h>
#include <host/support.h>

namespace {

// A ring over heap arrays: 2^descbits descriptors, 2^textbits text bytes.
struct test_ring {
    printk_ringbuffer rb;
    std::vector<prb_desc> descs;
    std::vector<printk_info> infos;
    std::vector<char> text;
    test_ring(unsigned descbits, unsigned textbits)
        : descs(1UL << descbits), infos(1UL << descbits), text(1UL << textbits)
    {
        prb_init(&rb, text.data(), textbits, descs.data(), descbits, infos.data());
    }
    unsigned long data_size() const { return text.size(); }
};

// Writes one record; final commit unless `open`.
bool write_rec(printk_ringbuffer *rb, const std::string &text, u32 caller = 1, bool open = false,
               u64 *seq = nullptr, prb_reserved_entry *keep = nullptr)
{
    prb_reserved_entry e;
    printk_record r;
    prb_rec_init_wr(&r, text.size());
    if (!prb_reserve(&e, rb, &r))
        return false;
    if (!text.empty())
        memcpy(r.text_buf, text.data(), text.size());
    r.info->text_len = text.size();
    r.info->caller_id = caller;
    if (seq)
        *seq = r.info->seq;
    if (keep) {
        *keep = e;
        return true;
    }
    if (open)
        prb_commit(&e);
    else
        prb_final_commit(&e);
    return true;
}

struct read_result {
    bool ok;
    u64 seq;
    std::string text;
    printk_info info;
};
read_result read_rec(printk_ringbuffer *rb, u64 seq)
{
    read_result res{};
    char buf[4096];
    printk_record r;
    prb_rec_init_rd(&r, &res.info, buf, sizeof(buf));
    res.ok = prb_read_valid(rb, seq, &r);
    if (res.ok) {
        res.seq = res.info.seq;
        res.text.assign(buf, std::min<size_t>(res.info.text_len, sizeof(buf)));
    }
    return res;
}

std::vector<std::pair<u64, std::string>> read_all(printk_ringbuffer *rb, u64 from = 0)
{
    std::vector<std::pair<u64, std::string>> out;
    for (;;) {
        read_result r = read_rec(rb, from);
        if (!r.ok)
            break;
        out.emplace_back(r.seq, r.text);
        from = r.seq + 1;
    }
    return out;
}

TEST(RingBuffer, FirstRecordsGetSequenceFromZeroAndReadBack)
{
    test_ring t(4, 10);
    EXPECT_FALSE(read_rec(&t.rb, 0).ok);
    EXPECT_EQ(prb_next_seq(&t.rb), 0u);
    EXPECT_EQ(prb_first_valid_seq(&t.rb), 0u);
    for (int i = 0; i < 5; i++) {
        u64 seq = 99;
        ASSERT_TRUE(write_rec(&t.rb, "rec" + std::to_string(i), 7, false, &seq));
        EXPECT_EQ(seq, (u64)i);
    }
    auto all = read_all(&t.rb);
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(all[i].first, (u64)i);
        EXPECT_EQ(all[i].second, "rec" + std::to_string(i));
    }
    EXPECT_EQ(prb_next_seq(&t.rb), 5u);
    read_result r = read_rec(&t.rb, 3);
    EXPECT_EQ(r.info.caller_id, 7u);
    unsigned lines = 0;
    printk_info info;
    ASSERT_TRUE(prb_read_valid_info(&t.rb, 2, &info, &lines));
    EXPECT_EQ(info.seq, 2u);
    EXPECT_EQ(lines, 1u);
}

TEST(RingBuffer, StaticBootstrapMatchesInit)
{
    // A constant-initialised ring behaves like one set up by prb_init.
    static char buf[1 << 9];
    _DEFINE_PRINTKRB(static_rb, 3, 6, buf);
    EXPECT_EQ((unsigned long)atomic_long_read(&static_rb.desc_ring.head_id), 0xFFFFFFF7UL);
    for (int i = 0; i < 20; i++) {
        u64 seq = 0;
        ASSERT_TRUE(write_rec(&static_rb, "x" + std::to_string(i), 1, false, &seq));
        EXPECT_EQ(seq, (u64)i);
    }
    auto all = read_all(&static_rb);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, 19u);
    EXPECT_EQ(all.back().second, "x19");
}

TEST(RingBuffer, MultiLineCountAndEmptyRecord)
{
    test_ring t(4, 10);
    ASSERT_TRUE(write_rec(&t.rb, ""));
    ASSERT_TRUE(write_rec(&t.rb, "a\nb\nc"));
    read_result r = read_rec(&t.rb, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(t.descs[0].text_blk_lpos.begin, NO_LPOS);
    unsigned lines = 0;
    printk_info info;
    ASSERT_TRUE(prb_read_valid_info(&t.rb, 1, &info, &lines));
    EXPECT_EQ(lines, 3u);
}

TEST(RingBuffer, SizeLimitLeavesRoomForNextId)
{
    test_ring t(4, 10);
    // block = text rounded to 8 + 8 bytes of id; at most DATA_SIZE - 8
    EXPECT_FALSE(write_rec(&t.rb, std::string(t.data_size() - 15, 'x')));
    EXPECT_EQ(atomic_long_read(&t.rb.fail), 0);
    ASSERT_TRUE(write_rec(&t.rb, std::string(t.data_size() - 16, 'y')));
    read_result r = read_rec(&t.rb, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.text.size(), t.data_size() - 16);
}

TEST(RingBuffer, WrapOverwritesOldestAndReadersSkipAhead)
{
    test_ring t(3, 8); // 8 descriptors, 256 bytes
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(write_rec(&t.rb, "m" + std::to_string(i) + std::string(i % 13, '.')));
    u64 first = prb_first_valid_seq(&t.rb);
    EXPECT_GT(first, 80u);
    // A reader asking for a lost record gets the oldest existing one.
    read_result r = read_rec(&t.rb, 3);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.seq, first);
    auto all = read_all(&t.rb, 0);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, 99u);
    for (auto &[seq, text] : all)
        EXPECT_EQ(text, "m" + std::to_string(seq) + std::string(seq % 13, '.'));
    EXPECT_EQ(prb_next_seq(&t.rb), 100u);
}

TEST(RingBuffer, WrappingBlockGoesToIndexZeroAndCountsSkippedTail)
{
    test_ring t(4, 8); // 256 bytes
    // 3 blocks of 80 bytes (72 text + 8 id) fill 240; the next one wraps.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(write_rec(&t.rb, std::string(72, 'a' + i)));
    prb_reserved_entry e;
    printk_record r;
    prb_rec_init_wr(&r, 40);
    ASSERT_TRUE(prb_reserve(&e, &t.rb, &r));
    EXPECT_EQ(r.text_buf, t.text.data() + 8); // text at index 0 after the id
    EXPECT_EQ(prb_record_text_space(&e), 48u + 16u); // block + skipped 16 bytes
    memset(r.text_buf, 'z', 40);
    r.info->text_len = 40;
    prb_final_commit(&e);
    read_result rr = read_rec(&t.rb, 3);
    ASSERT_TRUE(rr.ok);
    EXPECT_EQ(rr.text, std::string(40, 'z'));
    EXPECT_FALSE(read_rec(&t.rb, 0).seq == 0 && read_rec(&t.rb, 0).text == std::string(72, 'a'));
}

TEST(RingBuffer, CommittedRecordIsHiddenUntilFinalized)
{
    test_ring t(4, 10);
    ASSERT_TRUE(write_rec(&t.rb, "open", 1, true));
    EXPECT_FALSE(read_rec(&t.rb, 0).ok);
    EXPECT_EQ(prb_next_seq(&t.rb), 0u);
    ASSERT_TRUE(write_rec(&t.rb, "next"));
    EXPECT_EQ(read_rec(&t.rb, 0).text, "open");
    EXPECT_EQ(prb_next_seq(&t.rb), 2u);
}

TEST(RingBuffer, ContinuationBySameCallerOnly)
{
    test_ring t(4, 10);
    ASSERT_TRUE(write_rec(&t.rb, "abc", 42, true));

    prb_reserved_entry e;
    printk_record r;
    // another caller
    prb_rec_init_wr(&r, 3);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 43, 992));
    EXPECT_EQ(r.text_buf, nullptr);
    // growing past the maximum size fails and leaves the record committed
    prb_rec_init_wr(&r, 990);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 42, 992));
    // the same caller extends it
    prb_rec_init_wr(&r, 3);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 42, 992));
    EXPECT_EQ(r.text_buf_size, 6u);
    EXPECT_EQ(std::string(r.text_buf, 3), "abc");
    memcpy(r.text_buf + r.info->text_len, "def", 3);
    r.info->text_len += 3;
    prb_commit(&e);
    // and again, this time closing it
    prb_rec_init_wr(&r, 200); // grows across several id-size units
    ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 42, 992));
    memset(r.text_buf + r.info->text_len, 'g', 200);
    r.info->text_len += 200;
    prb_final_commit(&e);
    // finalized: no more extension
    prb_rec_init_wr(&r, 1);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 42, 992));

    read_result rr = read_rec(&t.rb, 0);
    ASSERT_TRUE(rr.ok);
    EXPECT_EQ(rr.text, "abcdef" + std::string(200, 'g'));
    EXPECT_FALSE(read_rec(&t.rb, 1).ok);
}

TEST(RingBuffer, ContinuationOfDatalessRecordAndAcrossWrap)
{
    test_ring t(4, 8);
    ASSERT_TRUE(write_rec(&t.rb, "", 5, true));
    prb_reserved_entry e;
    printk_record r;
    prb_rec_init_wr(&r, 4);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 5, 992));
    memcpy(r.text_buf, "late", 4);
    r.info->text_len = 4;
    prb_final_commit(&e);
    EXPECT_EQ(read_rec(&t.rb, 0).text, "late");

    // A block near the end of the array that grows past it moves to index 0
    // with its old text.
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(write_rec(&t.rb, std::string(72, 'a' + i)));
    ASSERT_TRUE(write_rec(&t.rb, "head:", 9, true));
    prb_rec_init_wr(&r, 60);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 9, 992));
    EXPECT_EQ(r.text_buf, t.text.data() + 8);
    EXPECT_EQ(std::string(r.text_buf, 5), "head:");
    memset(r.text_buf + 5, 't', 60);
    r.info->text_len = 65;
    prb_final_commit(&e);
    read_result rr = read_rec(&t.rb, 3);
    ASSERT_TRUE(rr.ok);
    EXPECT_EQ(rr.text, "head:" + std::string(60, 't'));
}

TEST(RingBuffer, ReservedOldestBlocksRecyclingAndCountsFailures)
{
    test_ring t(3, 12); // 8 descriptors, plenty of text
    prb_reserved_entry held;
    u64 seq;
    ASSERT_TRUE(write_rec(&t.rb, "held", 1, false, &seq, &held));
    int ok = 0;
    for (int i = 0; i < 20; i++)
        ok += write_rec(&t.rb, "x");
    // Slots 1-6 are free; slot 7 holds the bootstrap descriptor at the tail,
    // which can only be passed once the held record is finalized.
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(atomic_long_read(&t.rb.fail), 14);
    prb_final_commit(&held);
    EXPECT_TRUE(write_rec(&t.rb, "after"));
    EXPECT_EQ(read_rec(&t.rb, 0).text, "held");
}

TEST(RingBuffer, FailedTextAllocationReadsAsLostRecord)
{
    test_ring t(5, 8); // 32 descriptors, 256 bytes of text
    prb_reserved_entry held;
    ASSERT_TRUE(write_rec(&t.rb, std::string(16, 'h'), 1, false, nullptr, &held));
    int ok = 0;
    for (int i = 0; i < 5; i++)
        ok += write_rec(&t.rb, std::string(64, '0' + i));
    EXPECT_EQ(ok, 3); // 24 + 3 * 72 bytes; the fourth would overwrite the held block
    EXPECT_EQ(atomic_long_read(&t.rb.fail), 0); // descriptors were available
    prb_commit(&held);
    auto all = read_all(&t.rb);
    ASSERT_EQ(all.size(), 4u); // the held one and three written; two lost
    EXPECT_EQ(all[0].first, 0u);
    EXPECT_EQ(all[3].first, 3u);
    ASSERT_TRUE(write_rec(&t.rb, "z"));
    // readers step over the lost records 4 and 5
    read_result r = read_rec(&t.rb, 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.seq, 6u);
    EXPECT_EQ(r.text, "z");
}

// A block that would wrap and reach past its own begin cannot be placed: it
// fails, and the records already in the ring stay readable.
TEST(RingBuffer, OversizedWrappingBlockKeepsOlderRecords)
{
    test_ring t(4, 8); // 256 bytes
    ASSERT_TRUE(write_rec(&t.rb, std::string(96, 'a'))); // 104 bytes
    ASSERT_TRUE(write_rec(&t.rb, std::string(40, 'b'))); // 48: head at 152
    // 168 bytes from 152 wrap to index 0 and would overlap their own begin
    EXPECT_FALSE(write_rec(&t.rb, std::string(160, 'c')));
    ASSERT_TRUE(write_rec(&t.rb, "d"));
    auto all = read_all(&t.rb);
    ASSERT_EQ(all.size(), 3u) << "older records were lost";
    EXPECT_EQ(all[0].second, std::string(96, 'a'));
    EXPECT_EQ(all[1].second, std::string(40, 'b'));
    EXPECT_EQ(all[2], std::make_pair(u64(3), std::string("d")));

    // The same for growing the newest record.
    test_ring g(4, 8);
    ASSERT_TRUE(write_rec(&g.rb, std::string(96, 'a')));
    ASSERT_TRUE(write_rec(&g.rb, std::string(40, 'x'), 9, true));
    prb_reserved_entry e;
    printk_record r;
    prb_rec_init_wr(&r, 150); // 190 bytes from 104 would wrap past 104
    EXPECT_FALSE(prb_reserve_in_last(&e, &g.rb, &r, 9, 992));
    ASSERT_TRUE(write_rec(&g.rb, "y"));
    all = read_all(&g.rb);
    ASSERT_EQ(all.size(), 3u) << "older records were lost";
    EXPECT_EQ(all[0].second, std::string(96, 'a'));
    EXPECT_EQ(all[1].second, std::string(40, 'x'));
}

// Many writers, some of them continuing their own last record, and readers
// checking that everything they read is intact: the text names its own
// sequence number and carries a fill pattern derived from it.
TEST(RingBuffer, ConcurrentWritersAndReaders)
{
    test_ring t(6, 12); // 64 descriptors, 4096 bytes: wraps constantly
    int warnings_before = host_warnings();
    constexpr int writers = 6, per_writer = 20000;
    std::atomic<bool> done{false};
    std::atomic<long> bad{0}, reads{0}, lost{0};

    auto expect_text = [](u64 seq, unsigned len) {
        char head[32];
        int n = host_snprintf(head, sizeof(head), "%llu:", (unsigned long long)seq);
        std::string s(head, n);
        while (s.size() < len)
            s += (char)('a' + (seq + s.size()) % 26);
        s.resize(len);
        return s;
    };

    auto writer = [&](int w) {
        std::mt19937 rng(w);
        for (int i = 0; i < per_writer; i++) {
            unsigned len = 24 + rng() % 100;
            std::string full;
            prb_reserved_entry e;
            printk_record r;
            bool split = rng() % 4 == 0;
            unsigned first = split ? len / 2 : len;
            prb_rec_init_wr(&r, first);
            if (!prb_reserve(&e, &t.rb, &r))
                continue;
            full = expect_text(r.info->seq, len);
            memcpy(r.text_buf, full.data(), first);
            r.info->text_len = first;
            r.info->caller_id = 100 + w;
            if (!split) {
                prb_final_commit(&e);
                continue;
            }
            prb_commit(&e);
            // Continue it if it is still the newest record; otherwise it
            // was finalized with only the first half: mark that record's
            // text as acceptable by closing nothing (readers accept a
            // prefix only for caller ids that split).
            prb_rec_init_wr(&r, len - first);
            if (prb_reserve_in_last(&e, &t.rb, &r, 100 + w, 992)) {
                memcpy(r.text_buf + r.info->text_len, full.data() + first, len - first);
                r.info->text_len += len - first;
                prb_final_commit(&e);
            }
        }
    };
    auto reader = [&]() {
        char buf[1024];
        printk_info info;
        u64 seq = 0;
        while (!done.load()) {
            printk_record r;
            prb_rec_init_rd(&r, &info, buf, sizeof(buf));
            if (!prb_read_valid(&t.rb, seq, &r)) {
                std::this_thread::yield();
                continue;
            }
            if (info.seq != seq)
                lost += info.seq - seq;
            std::string got(buf, info.text_len);
            std::string want = expect_text(info.seq, 200).substr(0, info.text_len);
            if (got != want || info.caller_id < 100 || info.caller_id >= 100 + writers)
                bad++;
            reads++;
            seq = info.seq + 1;
        }
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < 2; r++)
        threads.emplace_back(reader);
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; w++)
        ws.emplace_back(writer, w);
    for (auto &th : ws)
        th.join();
    done = true;
    for (auto &th : threads)
        th.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // The records still in the ring read back intact and in order.
    u64 prev = 0;
    bool first = true;
    for (auto &[seq, text] : read_all(&t.rb)) {
        EXPECT_EQ(text, expect_text(seq, 200).substr(0, text.size()));
        if (!first)
            EXPECT_GT(seq, prev);
        prev = seq;
        first = false;
    }
    EXPECT_FALSE(first);
    EXPECT_EQ(prb_next_seq(&t.rb), prev + 1);
    EXPECT_EQ(host_warnings(), warnings_before);
}

} // namespace
