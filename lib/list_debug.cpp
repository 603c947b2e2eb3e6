// Linked-list corruption checks, run on every list insertion and deletion:
// a corrupted list is reported and stops the kernel before it spreads.
#include <ovrel/list.h>
#include <ovrel/bug.h>
#include <ovrel/printk.h>

// Checks the neighbours' links before a list is changed and calls BUG() at the first mismatch, so
// a return value of true is the only normal outcome. Insertion verifies that prev and next point
// at each other, and deletion that both neighbours point back at the entry. Null tests come first
// because the later tests read through those pointers.
bool __list_add_valid(list_head *n, list_head *prev, list_head *next)
{
    if (unlikely(!prev)) {
        pr_err("list_add corruption. prev is NULL.\n");
        BUG();
    }
    if (unlikely(!next)) {
        pr_err("list_add corruption. next is NULL.\n");
        BUG();
    }
    if (unlikely(next->prev != prev)) {
        pr_err("list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
               prev, next->prev, next);
        BUG();
    }
    if (unlikely(prev->next != next)) {
        pr_err("list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
               next, prev->next, prev);
        BUG();
    }
    // Linking a node next to itself would make it its own neighbour and break the ring.
    if (unlikely(n == prev || n == next)) {
        pr_err("list_add double add: new=%px, prev=%px, next=%px.\n", n, prev, next);
        BUG();
    }
    return true;
}

bool __list_del_entry_valid(list_head *entry)
{
    list_head *prev = entry->prev, *next = entry->next;

    if (unlikely(!next)) {
        pr_err("list_del corruption, %px->next is NULL\n", entry);
        BUG();
    }
    if (unlikely(!prev)) {
        pr_err("list_del corruption, %px->prev is NULL\n", entry);
        BUG();
    }
    // Deleted entries carry the poison values, so meeting one means a second deletion; testing it
    // here avoids following the poison pointer below.
    if (unlikely(next == LIST_POISON1)) {
        pr_err("list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry, LIST_POISON1);
        BUG();
    }
    if (unlikely(prev == LIST_POISON2)) {
        pr_err("list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry, LIST_POISON2);
        BUG();
    }
    if (unlikely(prev->next != entry)) {
        pr_err("list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n", entry,
               prev->next, prev);
        BUG();
    }
    if (unlikely(next->prev != entry)) {
        pr_err("list_del corruption. next->prev should be %px, but was %px. (next=%px)\n", entry,
               next->prev, next);
        BUG();
    }
    return true;
}
