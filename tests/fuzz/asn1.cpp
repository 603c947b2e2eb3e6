// Fuzzes the ASN.1 decoder with a certificate-like grammar and the OID
// printer; actions check that they only ever see bytes of the input.
#include <ovrel/asn1_decoder.h>
#include <ovrel/oid_registry.h>

// Bounds of the current input, kept globally for the action to compare its pointers against.
static const unsigned char *fuzz_data;
static size_t fuzz_len;

static int act(void *, size_t hdrlen, unsigned char, const void *value, size_t vlen)
{
    const unsigned char *v = (const unsigned char *)value;
    // A value must start and end inside the input; one that ends exactly at its end is accepted.
    if (v < fuzz_data || v + vlen > fuzz_data + fuzz_len)
        __builtin_trap();
    char buf[64];
    sprint_oid(v, vlen, buf, sizeof(buf));
    look_up_OID(v, vlen);
    return 0;
}

// Jump operands are byte offsets into this table, so adding or removing an entry shifts them: the
// 9 after END_SEQ_OF leads back to the match of tag 0x06.
static const unsigned char machine[] = {
    ASN1_OP_MATCH, 0x30,
    ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, 20,
    ASN1_OP_MATCH_ANY_ACT, 0,
    ASN1_OP_MATCH, 0x30,
    ASN1_OP_MATCH_ACT, 0x06, 0,
    ASN1_OP_MATCH_ANY_OR_SKIP,
    ASN1_OP_END_SEQ_OF, 9,
    ASN1_OP_MATCH_ACT_OR_SKIP, 0x03, 0,
    ASN1_OP_END_SEQ_ACT, 0,
    ASN1_OP_COMPLETE,
    /*20*/ ASN1_OP_MATCH_ACT, 0x02, 0,
    ASN1_OP_COND_MATCH_ANY_ACT, 0,
    ASN1_OP_END_SEQ,
    ASN1_OP_RETURN,
};
// The only action, so every action operand in the table has to be 0.
static const asn1_action_t actions[] = {act};
static const asn1_decoder decoder = {machine, sizeof(machine), actions};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Set before decoding, because the action runs inside the decoder call.
    fuzz_data = data;
    fuzz_len = size;
    (void)asn1_ber_decoder(&decoder, nullptr, data, size);
    enum OID oid;
    (void)parse_OID(data, size, &oid);
    return 0;
}
