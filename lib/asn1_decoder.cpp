// The ASN.1 BER decoder: an interpreter for grammars compiled into
// byte-code. All state lives in this stack frame; two fixed stacks bound the
// nesting of constructed elements and of sub-grammars, whatever the input.
#define DDEBUG_MODNAME "asn1_decoder"
#include <ovrel/asn1_decoder.h>
#include <ovrel/dynamic_debug.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>

// Length of each instruction, opcode byte included; reserved opcodes have 0
// (they are refused when executed).
static const unsigned char asn1_op_lengths[256] = {
    [ASN1_OP_MATCH] = 1 + 1,
    [ASN1_OP_MATCH_OR_SKIP] = 1 + 1,
    [ASN1_OP_MATCH_ACT] = 1 + 1 + 1,
    [ASN1_OP_MATCH_ACT_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_MATCH_JUMP] = 1 + 1 + 1,
    [ASN1_OP_MATCH_JUMP_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_MATCH_ANY] = 1,
    [ASN1_OP_MATCH_ANY_OR_SKIP] = 1,
    [ASN1_OP_MATCH_ANY_ACT] = 1 + 1,
    [ASN1_OP_MATCH_ANY_ACT_OR_SKIP] = 1 + 1,
    [ASN1_OP_COND_MATCH_OR_SKIP] = 1 + 1,
    [ASN1_OP_COND_MATCH_ACT_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_COND_MATCH_JUMP_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_COND_MATCH_ANY] = 1,
    [ASN1_OP_COND_MATCH_ANY_OR_SKIP] = 1,
    [ASN1_OP_COND_MATCH_ANY_ACT] = 1 + 1,
    [ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP] = 1 + 1,
    [ASN1_OP_COND_FAIL] = 1,
    [ASN1_OP_COMPLETE] = 1,
    [ASN1_OP_ACT] = 1 + 1,
    [ASN1_OP_MAYBE_ACT] = 1 + 1,
    [ASN1_OP_END_SEQ] = 1,
    [ASN1_OP_END_SET] = 1,
    [ASN1_OP_END_SEQ_OF] = 1 + 1,
    [ASN1_OP_END_SET_OF] = 1 + 1,
    [ASN1_OP_END_SEQ_ACT] = 1 + 1,
    [ASN1_OP_END_SET_ACT] = 1 + 1,
    [ASN1_OP_END_SEQ_OF_ACT] = 1 + 1 + 1,
    [ASN1_OP_END_SET_OF_ACT] = 1 + 1 + 1,
    [ASN1_OP_RETURN] = 1,
};

// Measures an indefinite-length element from just after its header: *dp_io
// moves past it and *len_out is the length of its contents including the
// end-of-contents octets.
static int asn1_find_indefinite_length(const unsigned char *data, size_t datalen, size_t *dp_io,
                                       size_t *len_out, const char **errmsg)
{
    unsigned char tag, tmp;
    size_t dp = *dp_io, len, n;
    // Counts the open indefinite-length elements, starting with the one being measured. Contents
    // such as 02 01 05 00 00 give a length of 5: three bytes of element and the closing pair.
    int indef_level = 1;

next_tag:
    // Every element needs at least a tag and a length byte. Running out exactly between elements
    // means the closing pair is missing, while one stray byte is an overrun.
    if (unlikely(datalen - dp < 2)) {
        if (datalen == dp)
            goto missing_eoc;
        goto data_overrun_error;
    }
    tag = data[dp++];
    if (tag == ASN1_EOC) {
        if (data[dp++] != 0)
            goto invalid_eoc;
        // A closing pair ends the innermost open element. Only the one that brings the level to 0
        // ends the element being measured.
        if (--indef_level <= 0) {
            *len_out = dp - *dp_io;
            *dp_io = dp;
            return 0;
        }
        goto next_tag;
    }
    if (unlikely((tag & 0x1f) == ASN1_LONG_TAG)) {
        do {
            // Asks for two bytes so that a length byte is still there after the last byte of the
            // tag.
            if (unlikely(datalen - dp < 2))
                goto data_overrun_error;
            tmp = data[dp++];
        } while (tmp & 0x80);
    }

    len = data[dp++];
    if (len <= 0x7f)
        goto check_length;
    if (unlikely(len == ASN1_INDEFINITE_LENGTH)) {
        if (unlikely(!(tag & ASN1_CONS_BIT)))
            goto indefinite_len_primitive;
        // Nested elements are followed with a counter and not by recursion, so deep nesting in the
        // input costs no stack.
        indef_level++;
        goto next_tag;
    }
    n = len - 0x80;
    // Keeps the length within size_t while the bytes are shifted in.
    if (unlikely(n > sizeof(len) - 1))
        goto length_too_long;
    if (unlikely(n > datalen - dp))
        goto data_overrun_error;
    len = 0;
    for (; n > 0; n--) {
        len <<= 8;
        len |= data[dp++];
    }
check_length:
    // Compared by subtraction, because dp + len could wrap for a huge length. Elements of known
    // length are stepped over whole, without looking inside.
    if (len > datalen - dp)
        goto data_overrun_error;
    dp += len;
    goto next_tag;

length_too_long:
    *errmsg = "Unsupported length";
    goto error;
indefinite_len_primitive:
    *errmsg = "Indefinite len primitive not permitted";
    goto error;
invalid_eoc:
    *errmsg = "Invalid length EOC";
    goto error;
data_overrun_error:
    *errmsg = "Data overrun error";
    goto error;
missing_eoc:
    *errmsg = "Missing EOC in indefinite len cons";
// On failure the position reached is stored too. The decoder passes a copy of its own dp, so its
// position does not move.
error:
    *dp_io = dp;
    return -1;
}

#define FLAG_INDEFINITE_LENGTH 0x01
#define FLAG_MATCHED 0x02
#define FLAG_LAST_MATCHED 0x04 // a sub-grammar returned with a match, nothing skipped since
#define FLAG_CONS 0x20 // the same bit as in the tag

// An eleventh open element or nested sub-grammar call ends the decoding with an error.
#define NR_CONS_STACK 10
#define NR_JUMP_STACK 10

// Runs the byte-code at pc against the data at dp. datalen is not fixed: it is the end of the
// innermost element of definite length, and the outer limit comes back when that element closes.
// Returns 0 when ASN1_OP_COMPLETE is reached, -EMSGSIZE for input over 65535 bytes and -EBADMSG
// for bad data or byte-code. A negative result from an action ends the run and is returned
// unchanged.
int asn1_ber_decoder(const asn1_decoder *decoder, void *context, const unsigned char *data,
                     size_t datalen)
{
    const unsigned char *machine = decoder->machine;
    const asn1_action_t *actions = decoder->actions;
    size_t machlen = decoder->machlen;
    unsigned char op;
    unsigned char tag = 0, csp = 0, jsp = 0, optag = 0, hdr = 0;
    const char *errmsg;
    size_t pc = 0, dp = 0, tdp = 0, len = 0;
    int ret;
    unsigned char flags = 0;

    // Contents start, header length and the enclosing data limit of each open
    // constructed element; a saved limit of 0 marks an indefinite length.
    size_t cons_dp_stack[NR_CONS_STACK];
    size_t cons_datalen_stack[NR_CONS_STACK];
    unsigned char cons_hdrlen_stack[NR_CONS_STACK];
    size_t jump_stack[NR_JUMP_STACK];

    if (datalen > 65535)
        return -EMSGSIZE;

next_op:
    dynamic_pr_debug("next_op: pc=\x1b[32m%zu\x1b[m/%zu dp=\x1b[33m%zu\x1b[m/%zu C=%d J=%d\n", pc,
                     machlen, dp, datalen, csp, jsp);
    if (unlikely(pc >= machlen))
        goto machine_overrun_error;
    op = machine[pc];
    // Checked before any operand is read, so machine[pc + 1] and machine[pc + 2] stay inside the
    // byte-code for instructions of that length.
    if (unlikely(pc + asn1_op_lengths[op] > machlen))
        goto machine_overrun_error;
    // reserved values between the match opcodes must not be taken for them
    if (unlikely(!asn1_op_lengths[op]))
        goto reserved_opcode;

    // Tag-matching instructions first read and check an element header.
    if (op <= ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP) {
        unsigned char tmp;

        // a conditional that is not needed, or an optional element at the end
        if ((op & ASN1_OP_MATCH__COND && flags & FLAG_MATCHED) ||
            (op & ASN1_OP_MATCH__SKIP && dp == datalen)) {
            // Records that something was skipped, so that a following ASN1_OP_MAYBE_ACT does not
            // act. FLAG_MATCHED stays, which lets one match pass over all the remaining
            // conditional alternatives.
            flags &= ~FLAG_LAST_MATCHED;
            pc += asn1_op_lengths[op];
            goto next_op;
        }

        // Each header that is read starts with clean flags. A mismatch that is skipped therefore
        // leaves FLAG_MATCHED clear, and the next conditional alternative is tried.
        flags = 0;
        hdr = 2;

        // dp never passes datalen, so the subtraction does not wrap.
        if (unlikely(datalen - dp < 2))
            goto data_overrun_error;
        tag = data[dp++];
        if (unlikely((tag & 0x1f) == ASN1_LONG_TAG))
            goto long_tag_not_supported;

        if (op & ASN1_OP_MATCH__ANY) {
            dynamic_pr_debug("- any %02x\n", tag);
        } else {
            // An expected constructed element may be marked primitive in
            // the data; an expected primitive one must be primitive.
            optag = machine[pc + 1];
            flags |= optag & FLAG_CONS;
            // With 0x30 expected and 0x10 found, the difference 0x20 is masked out and the tag
            // matches. With 0x02 expected and 0x22 found, the difference stays and the tag does
            // not match.
            tmp = optag ^ tag;
            tmp &= ~(optag & ASN1_CONS_BIT);
            dynamic_pr_debug("- match? %02x %02x %02x\n", tag, optag, tmp);
            if (tmp != 0) {
                if (op & ASN1_OP_MATCH__SKIP) {
                    pc += asn1_op_lengths[op];
                    // Gives back the tag byte, so that the next instruction sees the same element.
                    dp--;
                    goto next_op;
                }
                goto tag_mismatch;
            }
        }
        flags |= FLAG_MATCHED;

        len = data[dp++];
        if (len > 0x7f) {
            if (unlikely(len == ASN1_INDEFINITE_LENGTH)) {
                if (unlikely(!(tag & ASN1_CONS_BIT)))
                    goto indefinite_len_primitive;
                flags |= FLAG_INDEFINITE_LENGTH;
                if (unlikely(2 > datalen - dp))
                    goto data_overrun_error;
            } else {
                // The low bits give the number of length bytes. For 30 82 01 00, n is 2, len
                // becomes 256 and hdr grows from 2 to 4. Two bytes are enough for the input limit
                // of 65535.
                size_t n = len - 0x80;
                if (unlikely(n > 2))
                    goto length_too_long;
                if (unlikely(n > datalen - dp))
                    goto data_overrun_error;
                hdr += n;
                for (len = 0; n > 0; n--) {
                    len <<= 8;
                    len |= data[dp++];
                }
                if (unlikely(len > datalen - dp))
                    goto data_overrun_error;
            }
        } else {
            if (unlikely(len > datalen - dp))
                goto data_overrun_error;
        }

        // The flag comes from the expected tag, not from the data. An any-tag match leaves it
        // clear, so even a constructed element is then taken whole as a leaf.
        if (flags & FLAG_CONS) {
            if (unlikely(csp >= NR_CONS_STACK))
                goto cons_stack_overflow;
            cons_dp_stack[csp] = dp;
            cons_hdrlen_stack[csp] = hdr;
            if (!(flags & FLAG_INDEFINITE_LENGTH)) {
                cons_datalen_stack[csp] = datalen;
                // Narrows the limit to this element, so that nothing inside it can read beyond its
                // end. The old limit was saved just above.
                datalen = dp + len;
            } else {
                // The contents' length is not known yet, but actions are
                // handed (contents, length): measure it so that no action
                // is ever told to read past the data.
                size_t tmp_dp = dp;
                // 0 cannot be a real limit here, because the element's own header already lies
                // within the data. datalen itself is left alone and stays the enclosing limit.
                cons_datalen_stack[csp] = 0;
                if (asn1_find_indefinite_length(data, datalen, &tmp_dp, &len, &errmsg) < 0)
                    goto error;
            }
            csp++;
        }

        dynamic_pr_debug("- TAG: %02x %zu%s\n", tag, len, flags & FLAG_CONS ? " CONS" : "");
        // Remembers where the contents start for a later ASN1_OP_ACT, which runs after dp may have
        // moved on.
        tdp = dp;
    }

    switch (op) {
    case ASN1_OP_MATCH:
    case ASN1_OP_MATCH_OR_SKIP:
    case ASN1_OP_MATCH_ACT:
    case ASN1_OP_MATCH_ACT_OR_SKIP:
    case ASN1_OP_MATCH_ANY:
    case ASN1_OP_MATCH_ANY_OR_SKIP:
    case ASN1_OP_MATCH_ANY_ACT:
    case ASN1_OP_MATCH_ANY_ACT_OR_SKIP:
    case ASN1_OP_COND_MATCH_OR_SKIP:
    case ASN1_OP_COND_MATCH_ACT_OR_SKIP:
    case ASN1_OP_COND_MATCH_ANY:
    case ASN1_OP_COND_MATCH_ANY_OR_SKIP:
    case ASN1_OP_COND_MATCH_ANY_ACT:
    case ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP:
        if (!(flags & FLAG_CONS)) {
            // a constructed element taken whole by an any-tag match
            if (flags & FLAG_INDEFINITE_LENGTH) {
                size_t tmp_dp = dp;
                if (asn1_find_indefinite_length(data, datalen, &tmp_dp, &len, &errmsg) < 0)
                    goto error;
            }
            dynamic_pr_debug("- LEAF: %zu\n", len);
        }
        if (op & ASN1_OP_MATCH__ACT) {
            unsigned char act = (op & ASN1_OP_MATCH__ANY) ? machine[pc + 1] : machine[pc + 2];
            // The action gets the header size, the tag and the contents. For a constructed element
            // of indefinite length, len here includes the end-of-contents pair, unlike in the END
            // instructions.
            ret = actions[act](context, hdr, tag, data + dp, len);
            if (ret < 0)
                return ret;
        }
        // For a constructed element dp stays at the start of its contents, and the following
        // instructions decode them.
        if (!(flags & FLAG_CONS))
            dp += len;
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_MATCH_JUMP:
    case ASN1_OP_MATCH_JUMP_OR_SKIP:
    case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
        dynamic_pr_debug("- MATCH_JUMP\n");
        if (unlikely(jsp == NR_JUMP_STACK))
            goto jump_stack_overflow;
        // Saves the address of the next instruction for ASN1_OP_RETURN. The target is a single
        // byte, so sub-grammars must start within the first 256 bytes of the byte-code.
        jump_stack[jsp++] = pc + asn1_op_lengths[op];
        pc = machine[pc + 2];
        goto next_op;

    // Closes a list of conditional alternatives: an error unless one of them matched.
    case ASN1_OP_COND_FAIL:
        if (unlikely(!(flags & FLAG_MATCHED)))
            goto tag_mismatch;
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_COMPLETE:
        if (unlikely(jsp != 0 || csp != 0)) {
            pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
            return -EBADMSG;
        }
        return 0;

    case ASN1_OP_END_SET:
    case ASN1_OP_END_SET_ACT:
        // A set needs at least one match before it may end. The sequence instructions below do not
        // ask for this.
        if (unlikely(!(flags & FLAG_MATCHED)))
            goto tag_mismatch;
        fallthrough;
    case ASN1_OP_END_SEQ:
    case ASN1_OP_END_SET_OF:
    case ASN1_OP_END_SEQ_OF:
    case ASN1_OP_END_SEQ_ACT:
    case ASN1_OP_END_SET_OF_ACT:
    case ASN1_OP_END_SEQ_OF_ACT:
        if (unlikely(csp <= 0))
            goto cons_stack_underflow;
        // Pops the element for now. The looping paths below undo this with csp++, as the saved
        // values are still in their slots.
        csp--;
        tdp = cons_dp_stack[csp];
        hdr = cons_hdrlen_stack[csp];
        // len holds the element's own end while datalen goes back to the enclosing limit, so the
        // checks below compare dp with len.
        len = datalen;
        datalen = cons_datalen_stack[csp];
        dynamic_pr_debug("- end cons t=%zu dp=%zu l=%zu/%zu\n", tdp, dp, len, datalen);
        if (datalen == 0) {
            // indefinite length: the contents end at the end-of-contents pair
            datalen = len;
            if (unlikely(datalen - dp < 2))
                goto data_overrun_error;
            if (data[dp++] != 0) {
                // Another element follows where the closing pair could be. The byte is given back
                // and the loop body runs again from its start address.
                if (op & ASN1_OP_END__OF) {
                    dp--;
                    csp++;
                    pc = machine[pc + 1];
                    dynamic_pr_debug("- continue\n");
                    goto next_op;
                }
                goto missing_eoc;
            }
            if (data[dp++] != 0)
                goto invalid_eoc;
            // Leaves out the two closing bytes, so the action sees only the contents.
            len = dp - tdp - 2;
        } else {
            // For 30 06 02 01 01 02 01 02 the contents run from 2 to 8. After the first integer dp
            // is 5, so the loop repeats with the inner limit put back. After the second dp is 8,
            // and len becomes 8 - 2 = 6.
            if (dp < len && (op & ASN1_OP_END__OF)) {
                datalen = len;
                csp++;
                pc = machine[pc + 1];
                dynamic_pr_debug("- continue\n");
                goto next_op;
            }
            // The contents must end exactly at the stated length: leftover bytes are an error.
            if (dp != len)
                goto cons_length_error;
            len -= tdp;
            dynamic_pr_debug("- cons len l=%zu d=%zu\n", len, dp - tdp);
        }

        if (op & ASN1_OP_END__ACT) {
            unsigned char act = (op & ASN1_OP_END__OF) ? machine[pc + 2] : machine[pc + 1];
            // The tag is passed as 0, because the tag variable now holds that of the last header
            // read inside.
            ret = actions[act](context, hdr, 0, data + tdp, len);
            if (ret < 0)
                return ret;
        }
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_MAYBE_ACT:
        // Set only by a sub-grammar's return and cleared by a later skip or header, so the action
        // runs only if the optional part was present.
        if (!(flags & FLAG_LAST_MATCHED)) {
            pc += asn1_op_lengths[op];
            goto next_op;
        }
        fallthrough;
    case ASN1_OP_ACT:
        // Uses the position and length left by the last matched or closed element.
        ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
        if (ret < 0)
            return ret;
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_RETURN:
        if (unlikely(jsp <= 0))
            goto jump_stack_underflow;
        pc = jump_stack[--jsp];
        // The sub-grammar's own instructions have overwritten the flags. It was entered through a
        // match, so that result is restored for the caller.
        flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
        goto next_op;

    default:
        break;
    }

// Also reached by a jump from the top of the loop: a reserved opcode has length 0, passes the
// overrun check and must be stopped before it is taken for a match.
reserved_opcode:
    pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
    return -EBADMSG;

data_overrun_error:
    errmsg = "Data overrun error";
    goto error;
machine_overrun_error:
    errmsg = "Machine overrun error";
    goto error;
jump_stack_underflow:
    errmsg = "Jump stack underflow";
    goto error;
jump_stack_overflow:
    errmsg = "Jump stack overflow";
    goto error;
cons_stack_underflow:
    errmsg = "Cons stack underflow";
    goto error;
cons_stack_overflow:
    errmsg = "Cons stack overflow";
    goto error;
cons_length_error:
    errmsg = "Cons length error";
    goto error;
missing_eoc:
    errmsg = "Missing EOC in indefinite len cons";
    goto error;
invalid_eoc:
    errmsg = "Invalid length EOC";
    goto error;
length_too_long:
    errmsg = "Unsupported length";
    goto error;
indefinite_len_primitive:
    errmsg = "Indefinite len primitive not permitted";
    goto error;
tag_mismatch:
    errmsg = "Unexpected tag";
    goto error;
long_tag_not_supported:
    errmsg = "Long tag not supported";
error:
    // The text goes only to the debug output. Callers see the same -EBADMSG for each of these
    // errors.
    dynamic_pr_debug("\nASN1: %s [m=%zu d=%zu ot=%02x t=%02x l=%zu]\n", errmsg, pc, dp, optag, tag,
                     len);
    return -EBADMSG;
}
