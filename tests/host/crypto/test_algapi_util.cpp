// Template parameters, the request queue and the counter increment.
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>
#include <cstring>
#include <vector>

namespace {

TEST(CryptoInc, CarriesAcrossWordsAndLeadingBytes)
{
    struct Case {
        std::vector<u8> in, out;
    } cases[] = {
        {std::vector<u8>(16, 0xff), std::vector<u8>(16, 0x00)},
        {{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 1, 0, 0, 0, 0}},
        {{0x00, 0xff, 0xff}, {0x01, 0x00, 0x00}},
        // a carry out of the last whole word into the odd leading bytes
        {{0x12, 0xff, 0xff, 0xff, 0xff}, {0x13, 0, 0, 0, 0}},
        {{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xfe}, {0, 0, 0, 1, 0, 0, 0, 0xff}},
        {{0xfe}, {0xff}},
        {{}, {}},
    };
    for (auto &c : cases) {
        std::vector<u8> buf = c.in;
        crypto_inc(buf.data(), (unsigned)buf.size());
        EXPECT_EQ(buf, c.out);
    }
}

struct Req {
    crypto_request_head head{};
    explicit Req(u32 flags) { head.req_flags = flags; }
};

TEST(CryptoQueue, BacklogAdmitsOverflowAndDequeuePromotesIt)
{
    crypto_queue q;
    crypto_init_queue(&q, 1);
    Req a(0), b(REQF_MAY_BACKLOG), c(0), d(REQF_MAY_BACKLOG);
    EXPECT_EQ(crypto_enqueue_request(&q, &a.head), -EINPROGRESS);
    EXPECT_EQ(crypto_enqueue_request(&q, &b.head), -EBUSY);
    EXPECT_EQ(crypto_enqueue_request(&q, &c.head), -ENOSPC);
    EXPECT_EQ(q.qlen, 2u);
    EXPECT_EQ(q.backlog, &b.head.req_list);
    EXPECT_EQ(crypto_dequeue_request(&q), &a.head);
    // b is accepted now: no backlog left
    EXPECT_EQ(q.backlog, &q.queue_list);
    // the queue is full again with b, so d goes to the backlog
    EXPECT_EQ(crypto_enqueue_request(&q, &d.head), -EBUSY);
    EXPECT_EQ(q.backlog, &d.head.req_list);
    // undoing a dequeue puts b back in front and moves the backlog mark back
    EXPECT_EQ(crypto_dequeue_request(&q), &b.head);
    crypto_enqueue_request_head(&q, &b.head);
    EXPECT_EQ(q.backlog, &d.head.req_list);
    EXPECT_EQ(crypto_dequeue_request(&q), &b.head);
    EXPECT_EQ(crypto_dequeue_request(&q), &d.head);
    EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
    EXPECT_EQ(q.qlen, 0u);
}

struct TypeAttr {
    rtattr a;
    crypto_attr_type t;
};
struct AlgAttr {
    rtattr a;
    crypto_attr_alg n;
};

TEST(CryptoAttrs, TypeAttributeChecks)
{
    TypeAttr ta{{12, ATTR_TYPE}, {ALGT_SHASH, ALGT_MASK | ALGF_ASYNC}};
    rtattr *tb[2] = {&ta.a, nullptr};
    u32 mask = 0xdead;
    EXPECT_EQ(crypto_get_attr_type(tb), &ta.t);
    // asked for a synchronous hash: the instance must not be asynchronous
    EXPECT_EQ(crypto_check_attr_type(tb, ALGT_SHASH, &mask), 0);
    EXPECT_EQ(mask, ALGF_ASYNC);
    EXPECT_EQ(crypto_check_attr_type(tb, ALGT_AHASH, &mask), -EINVAL);

    ta.a.rta_len = 11;
    EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);
    ta.a.rta_len = 12;
    ta.a.rta_type = ATTR_ALG;
    EXPECT_EQ(crypto_check_attr_type(tb, ALGT_SHASH, &mask), -EINVAL);
    rtattr *empty[1] = {nullptr};
    EXPECT_EQ(PTR_ERR(crypto_get_attr_type(empty)), -ENOENT);
}

TEST(CryptoAttrs, AlgNameIsTerminatedAndChecked)
{
    AlgAttr aa{{132, ATTR_ALG}, {}};
    memset(aa.n.name, 'x', sizeof(aa.n.name));
    const char *name = crypto_attr_alg_name(&aa.a);
    ASSERT_FALSE(IS_ERR(name));
    EXPECT_EQ(strlen(name), 127u);
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
    aa.a.rta_len = 131;
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&aa.a)), -EINVAL);
    aa.a.rta_len = 132;
    aa.a.rta_type = ATTR_TYPE;
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&aa.a)), -EINVAL);
}

} // namespace
