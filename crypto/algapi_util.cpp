// Helpers shared by implementations and templates that need no registry
// state: template parameters, the bounded request queue, and the
// big-endian counter of cipher modes.
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>

// Parameters arrive as an array of attributes with the type and mask in slot 0; the getters check
// length and kind before handing out a pointer into the payload, and report failure as an error
// pointer. The queue is one list in which backlog marks the first request beyond max_qlen, or the
// list head if there is none. It takes no lock itself, so callers must serialize access.
crypto_attr_type *crypto_get_attr_type(rtattr **tb)
{
    rtattr *rta = tb[0];
    if (!rta)
        return (crypto_attr_type *)ERR_PTR(-ENOENT);
    if (rta->rta_len < sizeof(*rta) + sizeof(crypto_attr_type) || rta->rta_type != ATTR_TYPE)
        return (crypto_attr_type *)ERR_PTR(-EINVAL);
    return (crypto_attr_type *)rta_payload(rta);
}

// Bits under the caller's mask must match type. For mask_ret, an inherited flag that is set in the
// mask and clear in the type is one the caller rules out.
int crypto_check_attr_type(rtattr **tb, u32 type, u32 *mask_ret)
{
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (int)PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    // the inherited flags the caller demands to be clear
    *mask_ret = (algt->type ^ ALGF_INHERITED) & algt->mask & ALGF_INHERITED;
    return 0;
}

const char *crypto_attr_alg_name(rtattr *rta)
{
    if (!rta)
        return (const char *)ERR_PTR(-ENOENT);
    if (rta->rta_len < sizeof(*rta) + sizeof(crypto_attr_alg) || rta->rta_type != ATTR_ALG)
        return (const char *)ERR_PTR(-EINVAL);
    auto *alga = (crypto_attr_alg *)rta_payload(rta);
    // Forces a terminator, as the name may fill the whole field.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->queue_list);
    queue->backlog = &queue->queue_list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(crypto_queue *queue, crypto_request_head *request)
{
    int err = -EINPROGRESS;
    // With max_qlen 2 and two requests queued, a third gets -ENOSPC, or joins as backlog with
    // -EBUSY if it allows that.
    if (queue->qlen >= queue->max_qlen) {
        if (!(request->req_flags & REQF_MAY_BACKLOG))
            return -ENOSPC;
        err = -EBUSY;
        if (queue->backlog == &queue->queue_list)
            queue->backlog = &request->req_list;
    }
    queue->qlen++;
    list_add_tail(&request->req_list, &queue->queue_list);
    return err;
}

void crypto_enqueue_request_head(crypto_queue *queue, crypto_request_head *request)
{
    // The newcomer takes an accepted place, so the last accepted request becomes backlog: with a
    // limit of 2, A B turns into C A and B waits.
    if (queue->qlen >= queue->max_qlen)
        queue->backlog = queue->backlog->prev;
    queue->qlen++;
    list_add(&request->req_list, &queue->queue_list);
}

crypto_request_head *crypto_dequeue_request(crypto_queue *queue)
{
    if (!queue->qlen)
        return nullptr;
    queue->qlen--;
    // the first backlogged request now counts as accepted
    if (queue->backlog != &queue->queue_list)
        queue->backlog = queue->backlog->next;
    crypto_request_head *req = list_first_entry(&queue->queue_list, crypto_request_head, req_list);
    list_del(&req->req_list);
    return req;
}

void crypto_inc(u8 *a, unsigned int size)
{
    u8 *p = a + size;
    // whole 32-bit words first, from the least significant end
    while (size >= 4) {
        p -= 4;
        u32 c = ((u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]) + 1;
        p[0] = (u8)(c >> 24);
        p[1] = (u8)(c >> 16);
        p[2] = (u8)(c >> 8);
        p[3] = (u8)c;
        // A nonzero word means no carry is left. 00000000 ffffffff wraps its low word to 0 and
        // continues, giving 00000001 00000000.
        if (c)
            return;
        size -= 4;
    }
    while (size--) {
        if (++*--p)
            return;
    }
}
