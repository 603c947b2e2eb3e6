#pragma once
// ASN.1 BER/DER decoding by a small interpreter: a grammar compiled ahead of
// time into byte-code says which tags to expect, which are optional, where
// sub-grammars start and which action to call with each element.
#include <ovrel/compiler.h>

#define ASN1_UNIV 0
#define ASN1_APPL 1
#define ASN1_CONT 2
#define ASN1_PRIV 3
#define ASN1_PRIM 0
#define ASN1_CONS 1
#define ASN1_CONS_BIT 0x20
#define ASN1_EOC 0
#define ASN1_BOOL 1
#define ASN1_INT 2
#define ASN1_BTS 3
#define ASN1_OTS 4
#define ASN1_NULL 5
#define ASN1_OID 6
#define ASN1_SEQ 16
#define ASN1_SET 17
#define ASN1_LONG_TAG 31
#define ASN1_INDEFINITE_LENGTH 0x80

// Opcodes of the byte-code; the comment gives the operands.
enum asn1_opcode : u8 {
    ASN1_OP_MATCH = 0x00,                  // tag
    ASN1_OP_MATCH_OR_SKIP = 0x01,          // tag
    ASN1_OP_MATCH_ACT = 0x02,              // tag, action
    ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,      // tag, action
    ASN1_OP_MATCH_JUMP = 0x04,             // tag, target
    ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,     // tag, target
    ASN1_OP_MATCH_ANY = 0x08,
    ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
    ASN1_OP_MATCH_ANY_ACT = 0x0a,          // action
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,  // action
    ASN1_OP_COND_MATCH_OR_SKIP = 0x11,     // tag
    ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13, // tag, action
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15, // tag, target
    ASN1_OP_COND_MATCH_ANY = 0x18,
    ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,     // action
    ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b, // action
    ASN1_OP_COND_FAIL = 0x1c,
    ASN1_OP_COMPLETE = 0x1d,
    ASN1_OP_ACT = 0x1e,                    // action
    ASN1_OP_MAYBE_ACT = 0x1f,              // action
    ASN1_OP_END_SEQ = 0x20,
    ASN1_OP_END_SET = 0x21,
    ASN1_OP_END_SEQ_OF = 0x22,             // loop target
    ASN1_OP_END_SET_OF = 0x23,             // loop target
    ASN1_OP_END_SEQ_ACT = 0x24,            // action
    ASN1_OP_END_SET_ACT = 0x25,            // action
    ASN1_OP_END_SEQ_OF_ACT = 0x26,         // loop target, action
    ASN1_OP_END_SET_OF_ACT = 0x27,         // loop target, action
    ASN1_OP_RETURN = 0x28,
    ASN1_OP__NR = 0x29,

    ASN1_OP_MATCH__SKIP = 0x01,
    ASN1_OP_MATCH__ACT = 0x02,
    ASN1_OP_MATCH__JUMP = 0x04,
    ASN1_OP_MATCH__ANY = 0x08,
    ASN1_OP_MATCH__COND = 0x10,
    ASN1_OP_END__SET = 0x01,
    ASN1_OP_END__OF = 0x02,
    ASN1_OP_END__ACT = 0x04,
};

// hdrlen: 2 plus the long-form length bytes; for the end of a constructed
// element tag is 0 and value/vlen cover its whole contents. A negative
// answer stops decoding and is returned as it is.
typedef int (*asn1_action_t)(void *context, size_t hdrlen, unsigned char tag, const void *value,
                             size_t vlen);

struct asn1_decoder {
    const unsigned char *machine;
    size_t machlen;
    const asn1_action_t *actions;
};

// 0, -90 (more than 65535 bytes of data), -74 (malformed) or an action's error.
[[nodiscard]] int asn1_ber_decoder(const asn1_decoder *decoder, void *context,
                                   const unsigned char *data, size_t datalen);
