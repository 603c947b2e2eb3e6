// Stable bottom-up merge sort of linked lists. Pending sorted sublists of
// power-of-two sizes wait on a stack threaded through their first nodes'
// prev pointers; two of size 2^k are merged once 2^k more elements follow
// them, which keeps every merge at worst 2:1 without knowing the length.
#include <ovrel/list_sort.h>
#include <ovrel/compiler.h>

// Merges two NULL-terminated sorted chains (prev links not maintained).
static list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
    list_head *head, **tail = &head;

    for (;;) {
        // ties take from a, the earlier elements: the sort is stable
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge: also rebuilds the prev links and closes the ring.
static void merge_final(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
    list_head *tail = head;
    u8 count = 0;

    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }

    // Link the rest. A long, already sorted tail may take a while, so the
    // caller's cmp gets a chance to yield every 256 elements.
    tail->next = b;
    do {
        if (unlikely(!++count))
            cmp(priv, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);

    tail->next = head;
    head->prev = tail;
}

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
    list_head *list = head->next, *pending = nullptr;
    size_t count = 0; // elements moved to pending so far

    if (list == head->prev) // zero or one elements
        return;

    head->prev->next = nullptr;

    do {
        size_t bits;
        list_head **tail = &pending;

        // find the lowest clear bit of count
        for (bits = count; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        // merge the two sublists there unless count is 2^k - 1
        if (likely(bits)) {
            list_head *a = *tail, *b = a->prev;

            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }

        // push the element as a sublist of one
        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    // merge everything pending, newest first
    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head *next = pending->prev;

        if (!next)
            break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}
