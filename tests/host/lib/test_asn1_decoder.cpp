// ASN.1 BER decoder over certificates made by openssl and over hand-made
// malformed encodings; OID registry lookups and text.
#include <ovrel/asn1_decoder.h>
#include <ovrel/oid_registry.h>
#include <ovrel/errno.h>
#include <ovrel/dynamic_debug.h>
#include <host/support.h>
#include <fstream>

namespace {
// Collects what the actions saw. The data and datalen fields are set by decode before the decoder
// runs, and the bounds check relies on them.
struct cert_ctx {
    size_t tbs_len = 0;
    // Starts as the value that stands for an OID the registry does not know, so a skipped action
    // cannot pass for a match.
    enum OID sig_oid = OID__NR;
    size_t sig_len = 0;
    // Adds up over decodes when a context is reused.
    int calls = 0;
    const unsigned char *data = nullptr;
    size_t datalen = 0;
};

// every action checks that it was handed bytes inside the data
void check_bounds(cert_ctx *c, const void *value, size_t vlen)
{
    const unsigned char *v = (const unsigned char *)value;
    EXPECT_GE(v, c->data);
    // The end may equal the end of the data: the last element of a certificate reaches exactly
    // that far.
    EXPECT_LE(v + vlen, c->data + c->datalen);
    c->calls++;
}
// The grammar accepts any tag at this place, so the action itself checks that it got a SEQUENCE.
int act_tbs(void *ctx, size_t, unsigned char tag, const void *value, size_t vlen)
{
    auto *c = (cert_ctx *)ctx;
    check_bounds(c, value, vlen);
    EXPECT_EQ(tag, 0x30);
    c->tbs_len = vlen;
    return 0;
}
// The value holds the content bytes without tag and length, which is the form look_up_OID takes.
int act_oid(void *ctx, size_t, unsigned char, const void *value, size_t vlen)
{
    auto *c = (cert_ctx *)ctx;
    check_bounds(c, value, vlen);
    c->sig_oid = look_up_OID(value, vlen);
    return 0;
}
int act_sig(void *ctx, size_t, unsigned char, const void *value, size_t vlen)
{
    auto *c = (cert_ctx *)ctx;
    check_bounds(c, value, vlen);
    c->sig_len = vlen;
    return 0;
}
// Returns an error the decoder does not produce in the other cases here, so its origin is plain
// when it comes out of decode.
int act_fail(void *, size_t, unsigned char, const void *, size_t) { return -EKEYREJECTED; }

// Certificate ::= SEQUENCE { tbs ANY, SEQUENCE { OID, params ANY OPTIONAL }, BIT STRING }
const unsigned char cert_machine[] = {
    ASN1_OP_MATCH, 0x30,
    ASN1_OP_MATCH_ANY_ACT, 0,
    ASN1_OP_MATCH, 0x30,
    ASN1_OP_MATCH_ACT, 0x06, 1,
    ASN1_OP_MATCH_ANY_OR_SKIP,
    ASN1_OP_END_SEQ,
    ASN1_OP_MATCH_ACT, 0x03, 2,
    ASN1_OP_END_SEQ,
    ASN1_OP_COMPLETE,
};
// The grammars refer to these by index, so the order is fixed: 0, 1 and 2 are used by
// cert_machine, 2 also by other grammars below, and 3 by the test of action errors.
const asn1_action_t cert_actions[] = {act_tbs, act_oid, act_sig, act_fail};
const asn1_decoder cert_decoder = {cert_machine, sizeof(cert_machine), cert_actions};

// Needs openssl and a shell on the host. The key is thrown away, and the file is overwritten by
// the next call, so the bytes are read back before returning. An empty vector means failure.
std::vector<unsigned char> make_cert(const std::string &keyopts)
{
    std::string dir = VMOVREL_BINARY_DIR "/libmisc-asn1";
    std::string file = dir + "/cert.der";
    std::string cmd = "mkdir -p " + dir + " && openssl req -x509 -newkey " + keyopts +
                      " -nodes -keyout /dev/null -subj /CN=vmovrel-test -days 1 -outform DER -out " +
                      file + " 2>/dev/null";
    if (system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators copy raw bytes; formatted extraction would skip those that look like
    // white space.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Sets the bounds first, since actions run inside the decoder call. The pointer kept in the
// context is good for that call alone: several tests pass a temporary vector.
int decode(const asn1_decoder *d, cert_ctx *c, const std::vector<unsigned char> &v)
{
    c->data = v.data();
    c->datalen = v.size();
    return asn1_ber_decoder(d, c, v.data(), v.size());
}
} // namespace

TEST(Asn1, OpensslCertificates)
{
    // One RSA and one elliptic curve certificate, so that the algorithm element is seen with
    // different OIDs and parameters.
    struct { const char *keyopts; enum OID sig; } kinds[] = {
        {"rsa:2048 -sha256", OID_sha256WithRSAEncryption},
        {"ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256", OID_id_ecdsa_with_sha256},
    };
    for (auto &k : kinds) {
        auto der = make_cert(k.keyopts);
        ASSERT_FALSE(der.empty()) << "openssl failed for " << k.keyopts;
        cert_ctx c;
        EXPECT_EQ(decode(&cert_decoder, &c, der), 0) << k.keyopts;
        EXPECT_EQ(c.sig_oid, k.sig);
        EXPECT_GT(c.tbs_len, 100u);
        EXPECT_GT(c.sig_len, 32u);

        // every truncation is refused, and actions never see bytes past the end
        for (size_t cut = 0; cut < der.size(); cut += (cut < 16 ? 1 : 37)) {
            // Cuts of 0 to 16 bytes go one by one, to stop at each byte of the outermost headers;
            // after that the step is 37 to keep the run short.
            std::vector<unsigned char> t(der.begin(), der.begin() + cut);
            cert_ctx tc;
            EXPECT_EQ(decode(&cert_decoder, &tc, t), -EBADMSG) << cut;
        }
        // trailing garbage inside the outer SEQUENCE: its length no longer fits
        auto grown = der;
        // The length in the outer header is unchanged, so the new byte lies behind the element and
        // the decoder does not get to it.
        grown.push_back(0);
        cert_ctx gc;
        EXPECT_EQ(decode(&cert_decoder, &gc, grown), 0); // the grammar stops at COMPLETE
    }
}

// The one-byte OCTET STRING is well formed and matches, so the error can come from action 3 alone,
// and it must arrive unchanged.
TEST(Asn1, ActionErrorsPassThrough)
{
    const unsigned char machine[] = {ASN1_OP_MATCH_ACT, 0x04, 3, ASN1_OP_COMPLETE};
    const asn1_decoder d = {machine, sizeof(machine), cert_actions};
    cert_ctx c;
    EXPECT_EQ(decode(&d, &c, {0x04, 0x01, 0xaa}), -EKEYREJECTED);
}

TEST(Asn1, MalformedAndEdgeEncodings)
{
    // SEQUENCE { OCTET STRING } with optional trailing INTEGER
    const unsigned char seq_machine[] = {
        ASN1_OP_MATCH, 0x30, ASN1_OP_MATCH, 0x04, ASN1_OP_MATCH_OR_SKIP, 0x02,
        ASN1_OP_END_SEQ, ASN1_OP_COMPLETE,
    };
    // The INTEGER may be missing: for 30 03 04 01 aa the OCTET STRING uses all 3 content bytes,
    // the optional step is passed over and the SEQUENCE closes.
    const asn1_decoder seq = {seq_machine, sizeof(seq_machine), cert_actions};
    // mandatory INTEGER instead
    const unsigned char must_machine[] = {
        ASN1_OP_MATCH, 0x30, ASN1_OP_MATCH, 0x04, ASN1_OP_MATCH, 0x02,
        ASN1_OP_END_SEQ, ASN1_OP_COMPLETE,
    };
    // Differs from the grammar above in one opcode, so the same bytes must now fail at the end of
    // the SEQUENCE.
    const asn1_decoder must = {must_machine, sizeof(must_machine), cert_actions};
    // any element taken whole
    const unsigned char any_machine[] = {ASN1_OP_MATCH_ANY_ACT, 2, ASN1_OP_COMPLETE};
    // Action 2 runs the bounds check on the whole element, which also covers the lengths found for
    // indefinite forms.
    const asn1_decoder any = {any_machine, sizeof(any_machine), cert_actions};

    // Reading the length bytes: 03 is a plain length, 81 03 is the same length in long form, and
    // 80 is an indefinite length closed by two zero bytes. 83 announces three length bytes, which
    // is refused when a match step meets it but accepted inside an element that is taken whole. In
    // the nested case, 04 00 is an empty string and the two zero pairs after it close the inner
    // and the outer element.
    struct {
        const asn1_decoder *d;
        std::vector<unsigned char> data;
        int ret;
        const char *what;
    } cases[] = {
        {&seq, {0x30, 0x03, 0x04, 0x01, 0xaa}, 0, "optional element absent at the end"},
        {&must, {0x30, 0x03, 0x04, 0x01, 0xaa}, -EBADMSG, "mandatory element absent"},
        {&seq, {0x30, 0x06, 0x04, 0x01, 0xaa, 0x05, 0x01, 0x00}, -EBADMSG, "cons length error"},
        {&seq, {0x30, 0x80, 0x04, 0x01, 0xaa, 0x00, 0x00}, 0, "indefinite with EOC"},
        {&seq, {0x30, 0x80, 0x04, 0x01, 0xaa}, -EBADMSG, "indefinite without EOC"},
        {&seq, {0x30, 0x80, 0x04, 0x01, 0xaa, 0x00, 0x01}, -EBADMSG, "bad EOC"},
        {&seq, {0x30, 0x05, 0x04, 0x83, 0x00, 0x00, 0x00}, -EBADMSG, "3-byte length in a match"},
        {&seq, {0x30, 0x04, 0x04, 0x80, 0x00, 0x00}, -EBADMSG, "indefinite primitive"},
        {&seq, {0x30, 0x03, 0x04, 0x05, 0xaa}, -EBADMSG, "length past the end"},
        {&seq, {0x3f, 0x01, 0x00}, -EBADMSG, "long tag"},
        {&seq, {0x31, 0x03, 0x04, 0x01, 0xaa}, -EBADMSG, "unexpected tag"},
        {&seq, {0x30}, -EBADMSG, "one byte"},
        {&seq, {0x30, 0x81, 0x03, 0x04, 0x01, 0xaa}, 0, "long-form length"},
        {&any, {0x30, 0x80, 0x04, 0x83, 0x00, 0x00, 0x01, 0xaa, 0x00, 0x00}, 0,
         "3-byte length inside an element taken whole"},
        {&any, {0x30, 0x80, 0x04, 0x01, 0xaa}, -EBADMSG, "whole element without EOC"},
        {&any, {0x24, 0x80, 0x24, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, "nested indefinite"},
    };
    for (auto &c : cases) {
        // A new context for each row keeps the results of one case out of the next.
        cert_ctx ctx;
        EXPECT_EQ(decode(c.d, &ctx, c.data), c.ret) << c.what;
    }
}

TEST(Asn1, LimitsAndStacks)
{
    const unsigned char any_machine[] = {ASN1_OP_MATCH_ANY, ASN1_OP_COMPLETE};
    const asn1_decoder any = {any_machine, sizeof(any_machine), cert_actions};
    // One byte more than a 16-bit length can express. The error differs from -EBADMSG, so it is
    // the size that is refused and not the content.
    std::vector<unsigned char> big(65536, 0);
    cert_ctx c;
    EXPECT_EQ(decode(&any, &c, big), -EMSGSIZE);

    // eleven nested SEQUENCEs overflow the constructed-element stack
    std::vector<unsigned char> machine;
    // The grammar opens eleven SEQUENCEs in a row and then closes eleven, so all of them are open
    // at once in the middle.
    for (int i = 0; i < 11; i++)
        machine.insert(machine.end(), {ASN1_OP_MATCH, 0x30});
    for (int i = 0; i < 11; i++)
        machine.push_back(ASN1_OP_END_SEQ);
    machine.push_back(ASN1_OP_COMPLETE);
    std::vector<unsigned char> data;
    // Each header is two bytes and its length counts the headers inside it: 20 for the outermost,
    // down to 0 for the innermost. The encoding itself is valid, so the refusal is due to depth.
    for (int i = 0; i < 11; i++)
        data.insert(data.end(), {0x30, (unsigned char)(2 * (10 - i))});
    const asn1_decoder deep = {machine.data(), machine.size(), cert_actions};
    EXPECT_EQ(decode(&deep, &c, data), -EBADMSG);
    // ten are fine
    machine.erase(machine.begin(), machine.begin() + 2);
    // After the first erase the ten matches fill indexes 0 to 19, so index 20 is the first closing
    // opcode; removing it balances the grammar again.
    machine.erase(machine.begin() + 20);
    // Taking off the outermost header leaves valid data, because the inner lengths do not count
    // it. The outermost length is now 18.
    data.erase(data.begin(), data.begin() + 2);
    // Built after the edits because the decoder structure holds a pointer and a size, and the size
    // has changed.
    const asn1_decoder ten = {machine.data(), machine.size(), cert_actions};
    EXPECT_EQ(decode(&ten, &c, data), 0);

    // a grammar that ends without COMPLETE, a reserved opcode, and leftovers
    const unsigned char no_end[] = {ASN1_OP_MATCH_ANY};
    // This 0x06 stands in the opcode position, not as a tag, which is why the message gives opcode
    // 6 at position 0.
    const unsigned char reserved[] = {0x06};
    const unsigned char open_cons[] = {ASN1_OP_MATCH, 0x30, ASN1_OP_COMPLETE};
    const asn1_decoder d1 = {no_end, sizeof(no_end), cert_actions};
    const asn1_decoder d2 = {reserved, sizeof(reserved), cert_actions};
    const asn1_decoder d3 = {open_cons, sizeof(open_cons), cert_actions};
    // The element itself matches; the error comes from running past the last opcode.
    EXPECT_EQ(decode(&d1, &c, {0x05, 0x00}), -EBADMSG);
    // Empties the log, so the search below sees the message of the next decode.
    host_log_take();
    EXPECT_EQ(decode(&d2, &c, {0x05, 0x00}), -EBADMSG);
    EXPECT_NE(host_log_take().find("ASN.1 decoder error: Found reserved opcode (6) pc=0"), std::string::npos);
    EXPECT_EQ(decode(&d3, &c, {0x30, 0x00}), -EBADMSG);
    // The SEQUENCE was opened and not closed, while the grammar made no jump, hence one entry on
    // one stack and none on the other.
    EXPECT_NE(host_log_take().find("Stacks not empty at completion (0, 1)"), std::string::npos);
}

TEST(Asn1, SubGrammarsAndSetOf)
{
    // SEQUENCE OF { SET (jump to a sub-grammar that takes one INTEGER) }
    const unsigned char machine[] = {
        /*0*/ ASN1_OP_MATCH, 0x30,
        /*2*/ ASN1_OP_MATCH_JUMP, 0x31, 8,
        /*5*/ ASN1_OP_END_SEQ_OF, 2,
        /*7*/ ASN1_OP_COMPLETE,
        /*8*/ ASN1_OP_MATCH_ACT, 0x02, 2,
        /*11*/ ASN1_OP_END_SET,
        /*12*/ ASN1_OP_RETURN,
    };
    // Jump targets are byte offsets into the machine, so inserting an opcode means renumbering 8
    // and 2. Each SET goes from 2 to 8, takes its INTEGER, and returns to 5, which loops to 2
    // while the SEQUENCE has content left and otherwise falls through to 7.
    const asn1_decoder d = {machine, sizeof(machine), cert_actions};
    cert_ctx c;
    EXPECT_EQ(decode(&d, &c, {0x30, 0x0a, 0x31, 0x03, 0x02, 0x01, 0x07, 0x31, 0x03, 0x02, 0x01, 0x08}), 0);
    // Two SETs with one INTEGER each, so action 2 ran twice.
    EXPECT_EQ(c.calls, 2);
    // a SET that lacks its element
    EXPECT_EQ(decode(&d, &c, {0x30, 0x02, 0x31, 0x00}), -EBADMSG);
}

TEST(OidRegistry, LookupParseAndPrint)
{
    const unsigned char cn[] = {0x06, 0x03, 0x55, 0x04, 0x03};
    enum OID oid;
    // Takes the complete element with tag and length, unlike look_up_OID and sprint_oid, which get
    // the content alone.
    ASSERT_EQ(parse_OID(cn, sizeof(cn), &oid), 0);
    EXPECT_EQ(oid, OID_commonName);
    // Four bytes leave two of the three that the length promises.
    EXPECT_EQ(parse_OID(cn, 4, &oid), -EBADMSG);
    const unsigned char unknown[] = {0x06, 0x02, 0x55, 0x05};
    ASSERT_EQ(parse_OID(unknown, sizeof(unknown), &oid), 0);
    // A well-formed OID that is not in the registry is a success with this value, not an error.
    EXPECT_EQ(oid, OID__NR);

    char buf[64];
    // Skips tag and length. The first byte 0x55 is 85 = 2 * 40 + 5, which prints as 2.5; the
    // result 7 is the text length without the terminator.
    EXPECT_EQ(sprint_oid(cn + 2, 3, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "2.5.4.3");
    // 0x2a is 42 = 1 * 40 + 2. The arc 86 48 has the continue bit on its first byte: 6 * 128 + 72
    // = 840.
    const unsigned char arc[] = {0x2a, 0x86, 0x48};
    EXPECT_EQ(sprint_oid(arc, 3, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "1.2.840");
    const unsigned char bad[] = {0x2a, 0x86, 0x48, 0x86};
    EXPECT_EQ(sprint_oid(bad, 4, buf, sizeof(buf)), -EBADMSG); // ends inside an arc
    EXPECT_STREQ(buf, "1.2.840(bad)");
    EXPECT_EQ(sprint_oid(bad, 0, buf, sizeof(buf)), -EBADMSG);
    EXPECT_STREQ(buf, "(bad)");
    EXPECT_EQ(sprint_oid(cn + 2, 3, buf, 3), -ENOBUFS);

    // every registry OID prints to its dotted form and is found again
    // from its encoding
    for (int i = 0; i < OID__NR; i++) {
        ASSERT_GT(sprint_OID((enum OID)i, buf, sizeof(buf)), 0);
        std::vector<unsigned char> enc;
        std::stringstream ss(buf);
        std::string arc;
        std::vector<unsigned long> arcs;
        while (std::getline(ss, arc, '.'))
            arcs.push_back(std::stoul(arc));
        // The first two arcs share one byte, so 2.16 becomes 96. This holds while the sum stays
        // below 128; a larger one would need several bytes.
        enc.push_back(arcs[0] * 40 + arcs[1]);
        for (size_t a = 2; a < arcs.size(); a++) {
            std::vector<unsigned char> b;
            unsigned long v = arcs[a];
            // Groups of 7 bits are collected from the low end, and all but this first one get the
            // continue bit. For 840 that gives 48, 86, which is appended in reverse as 86 48.
            b.push_back(v & 0x7f);
            while (v >>= 7)
                b.push_back(0x80 | (v & 0x7f));
            enc.insert(enc.end(), b.rbegin(), b.rend());
        }
        // Also requires that no two registry entries share an encoding, since the lookup could
        // return just one of them.
        EXPECT_EQ(look_up_OID(enc.data(), enc.size()), i) << buf;
    }
    // The loop above reads back the text that was just printed, so two fixed strings pin the
    // printed form itself. The second has arcs of more than one byte: 10197 = 79 * 128 + 85 and
    // 301 = 2 * 128 + 45.
    char out[32];
    sprint_OID(OID_sha256, out, sizeof(out));
    EXPECT_STREQ(out, "2.16.840.1.101.3.4.2.1");
    sprint_OID(OID_sm2, out, sizeof(out));
    EXPECT_STREQ(out, "1.2.156.10197.1.301");
}
