#pragma once
// Helpers shared by the page-cache files (index, waits, read, write,
// faults, truncation).
#include <ovrel/pagemap.h>

// Waits killably until the folio is unlocked, dropping the caller's
// reference first (the folio may go while we sleep): 0 or -EINTR.
[[nodiscard]] int filemap_put_wait_locked_killable(folio *folio);
// The same, uninterruptible.
void filemap_put_wait_locked(folio *folio);
// Takes a waiter queued with folio_add_wait_queue off the folio's queue.
void filemap_remove_wait_queue(folio *folio, wait_queue_entry *waiter);
