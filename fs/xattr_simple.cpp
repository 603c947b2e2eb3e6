// Name dispatch of extended attributes to their handlers, and the
// in-memory attribute store of memory file systems.
//
// Locking: a store's spin lock protects its list; values and names are
// allocated before it is taken and freed after it is dropped.
#include <ovrel/xattr.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/guard.h>

// The rest of name after prefix, or null when name does not start with it.
static const char *strcmp_prefix(const char *name, const char *prefix)
{
    // A name shorter than the prefix mismatches at its own NUL, so the loop never reads past the
    // end of either string.
    while (*prefix) {
        if (*name++ != *prefix++)
            return nullptr;
    }
    return name;
}

// Undoes the advance made by xattr_match_handler. It is valid only while name still points into
// the full string: a suffix at offset 5 behind a five-character prefix gives back offset 0. A
// copied suffix has nothing in front of it to step back to.
const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
    size_t prefix_len = strlen(xattr_prefix(handler));
    return name - prefix_len;
}

// Table order matters, since the first handler that accepts the name wins. On success *name is
// moved past the matched text, which leaves an empty string for a full-name handler; on error it
// is unchanged. Failures come back as ERR_PTR values, not null, and a null or empty table gives
// -EOPNOTSUPP.
const struct xattr_handler *xattr_match_handler(const struct xattr_handler *const *table,
                                                const char **name)
{
    for (; table && *table; table++) {
        const struct xattr_handler *handler = *table;
        const char *rest = strcmp_prefix(*name, xattr_prefix(handler));
        if (!rest)
            continue;
        if (handler->prefix) {
            // a prefix handler needs something after its prefix
            if (!*rest)
                return (const struct xattr_handler *)ERR_PTR(-EINVAL);
        } else if (*rest) {
            // a full-name handler serves only its exact name
            continue;
        }
        *name = rest;
        return handler;
    }
    return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

// A name that is just a bare prefix still counts as in that namespace, because strcmp_prefix then
// returns a pointer to the NUL, not null.
enum xattr_ns xattr_namespace(const char *name)
{
    if (strcmp_prefix(name, XATTR_SECURITY_PREFIX))
        return XATTR_NS_SECURITY;
    if (strcmp_prefix(name, XATTR_SYSTEM_PREFIX))
        return XATTR_NS_SYSTEM;
    if (strcmp_prefix(name, XATTR_TRUSTED_PREFIX))
        return XATTR_NS_TRUSTED;
    if (strcmp_prefix(name, XATTR_USER_PREFIX))
        return XATTR_NS_USER;
    return XATTR_NS_OTHER;
}

// Appends name and its NUL at *used; sizes only without a buffer.
static int xattr_list_one(char **buffer, size_t *remaining, const char *name)
{
    size_t len = strlen(name) + 1;
    // Without a buffer there is no range check, so *remaining may wrap below zero. Callers only
    // use its difference from the starting size, where the wrap cancels out.
    if (*buffer) {
        if (*remaining < len)
            return -ERANGE;
        memcpy(*buffer, name, len);
        *buffer += len;
    }
    *remaining -= len;
    return 0;
}

ssize_t xattr_list_handlers(const struct xattr_handler *const *table, struct dentry *dentry,
                            char *buffer, size_t size)
{
    size_t remaining = size;
    for (; table && *table; table++) {
        const struct xattr_handler *handler = *table;
        // prefix handlers are never listed
        if (!handler->name || (handler->list && !handler->list(dentry)))
            continue;
        int err = xattr_list_one(&buffer, &remaining, handler->name);
        if (err)
            return err;
    }
    // With a null buffer and size 0, names taking 5 and 7 bytes with their NULs leave remaining at
    // -12 modulo the word size, and the subtraction yields 12.
    return (ssize_t)(size - remaining);
}

struct simple_xattr_entry *simple_xattr_alloc(const void *value, size_t size)
{
    size_t len = sizeof(struct simple_xattr_entry) + size;
    // For example, a size of SIZE_MAX makes len one less than the header size, which this test
    // catches.
    if (len < sizeof(struct simple_xattr_entry))
        return nullptr; // the sum wrapped
    auto *new_xattr = (struct simple_xattr_entry *)kvmalloc(len, GFP_KERNEL);
    if (!new_xattr)
        return nullptr;
    // Null lets simple_xattr_free work on an entry that has no name yet. The list links stay unset
    // until the entry is linked.
    new_xattr->name = nullptr;
    new_xattr->size = size;
    memcpy(new_xattr->value, value, size);
    return new_xattr;
}

void simple_xattr_free(struct simple_xattr_entry *xattr)
{
    if (!xattr)
        return;
    kfree(xattr->name);
    kvfree(xattr);
}

// Takes no lock, so nothing else may be using the store. The _safe walk is needed because each
// entry is freed inside the loop.
void simple_xattrs_free(struct simple_xattr_store *xattrs)
{
    struct simple_xattr_entry *xattr, *node;
    list_for_each_entry_safe(xattr, node, &xattrs->head, list) {
        list_del(&xattr->list);
        simple_xattr_free(xattr);
    }
}

// The stored attribute of that exact name, or null.
static struct simple_xattr_entry *simple_xattr_find(struct simple_xattr_store *xattrs,
                                                    const char *name) __requires(&xattrs->lock)
{
    struct simple_xattr_entry *xattr;
    list_for_each_entry(xattr, &xattrs->head, list) {
        if (!strcmp(name, xattr->name))
            return xattr;
    }
    return nullptr;
}

// A null buffer asks for the size alone and ignores the size argument. The copy is made under the
// lock, so a concurrent simple_xattr_set cannot free the value midway.
int simple_xattr_get(struct simple_xattr_store *xattrs, const char *name, void *buffer, size_t size)
{
    guard<spinlock> g(&xattrs->lock);
    struct simple_xattr_entry *xattr = simple_xattr_find(xattrs, name);
    if (!xattr)
        return -ENODATA;
    if (buffer) {
        if (size < xattr->size)
            return -ERANGE;
        memcpy(buffer, xattr->value, xattr->size);
    }
    return (int)xattr->size;
}

// A null value removes the attribute, while a non-null value of size 0 stores an empty one.
// *removed_size stays -1 unless an old value was replaced or removed, so 0 means that an empty
// value went away.
int simple_xattr_set(struct simple_xattr_store *xattrs, const char *name, const void *value,
                     size_t size, int flags, ssize_t *removed_size)
{
    struct simple_xattr_entry *new_xattr = nullptr;
    if (removed_size)
        *removed_size = -1;
    if (value) {
        new_xattr = simple_xattr_alloc(value, size);
        if (!new_xattr)
            return -ENOMEM;
        new_xattr->name = kstrdup(name, GFP_KERNEL);
        if (!new_xattr->name) {
            simple_xattr_free(new_xattr);
            return -ENOMEM;
        }
    }

    struct simple_xattr_entry *old = nullptr;
    int err = 0;
    {
        guard<spinlock> g(&xattrs->lock);
        struct simple_xattr_entry *xattr = simple_xattr_find(xattrs, name);
        if (xattr) {
            if (flags & XATTR_CREATE) {
                err = -EEXIST;
            } else {
                if (new_xattr) {
                    // the new value takes the old one's place in the list
                    new_xattr->list.next = xattr->list.next;
                    new_xattr->list.prev = xattr->list.prev;
                    // If the old entry was alone, both neighbours are the list head, and these two
                    // writes make the head point to the new entry both ways.
                    new_xattr->list.next->prev = &new_xattr->list;
                    new_xattr->list.prev->next = &new_xattr->list;
                }
                else
                    list_del(&xattr->list);
                old = xattr;
                if (removed_size)
                    *removed_size = (ssize_t)xattr->size;
                // The list owns the entry now; clearing the pointer keeps the free after the block
                // from releasing it.
                new_xattr = nullptr;
            }
        } else if ((flags & XATTR_REPLACE) || !new_xattr) {
            // Removing a name that is not stored ends here too, whatever the flags.
            err = -ENODATA;
        } else {
            list_add(&new_xattr->list, &xattrs->head);
            new_xattr = nullptr;
        }
    }
    // whatever was not linked in, and the replaced attribute, go now
    simple_xattr_free(new_xattr);
    simple_xattr_free(old);
    return err;
}

// Appends after the *used bytes already filled, which must not exceed size when a buffer is given.
// On -ERANGE *used keeps its old value, though some names may already have been copied.
int simple_xattr_list_names(struct simple_xattr_store *xattrs, bool trusted, char *buffer,
                            size_t size, size_t *used)
{
    char *pos = buffer ? buffer + *used : nullptr;
    size_t remaining = size - *used;
    guard<spinlock> g(&xattrs->lock);
    struct simple_xattr_entry *xattr;
    list_for_each_entry(xattr, &xattrs->head, list) {
        if (!trusted && xattr_namespace(xattr->name) == XATTR_NS_TRUSTED)
            continue;
        int err = xattr_list_one(&pos, &remaining, xattr->name);
        if (err)
            return err;
    }
    *used = size - remaining;
    return 0;
}

// Hands the entry over to the store. Its name must already be set, since lookups compare it, and
// must not be stored yet, because no duplicate check is made here.
void simple_xattr_list_add(struct simple_xattr_store *xattrs, struct simple_xattr_entry *new_xattr)
{
    guard<spinlock> g(&xattrs->lock);
    list_add(&new_xattr->list, &xattrs->head);
}
