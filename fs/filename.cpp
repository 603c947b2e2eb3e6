// Kernel copies of path names. A record and its text share one names buffer
// when the text fits behind the record; a longer text takes a whole buffer of
// its own and the record comes from kmalloc. putname tells the two apart by
// whether name points at the record's own inline area.
#include <ovrel/filename.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/namei.h>
#include <ovrel/security.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

kmem_cache *names_cachep;

void names_cache_init(void)
{
    // the whole buffer is copied to and from user memory
    names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE, 0,
                                              PATH_MAX, nullptr);
    BUG_ON(!names_cachep);
}

// The record of the separate layout: the fixed fields and one byte of inline
// area, so that name never equals its own inline area.
static constexpr size_t separate_record_size = offsetof(filename, iname) + 1;

static void audit_getname(filename *name)
{
    if (!audit_dummy_context())
        __audit_getname(name);
}

filename *getname_flags(const __user char *filename_user, int flags, int *empty)
{
    if (!audit_dummy_context()) {
        filename *again = __audit_reusename(filename_user);
        if (again)
            return again;
    }

    filename *result = (filename *)__getname();
    if (!result)
        return (filename *)ERR_PTR(-ENOMEM);

    char *kname = (char *)result->iname;
    result->name = kname;
    long len = strncpy_from_user(kname, filename_user, EMBEDDED_NAME_MAX);
    if (len < 0) {
        __putname(result);
        return (filename *)ERR_PTR(len);
    }
    if (len == (long)EMBEDDED_NAME_MAX) {
        // too long for the inline area: the whole buffer holds the text
        // and a small record points at it
        kname = (char *)result;
        result = (filename *)kzalloc(separate_record_size, GFP_KERNEL);
        if (!result) {
            __putname(kname);
            return (filename *)ERR_PTR(-ENOMEM);
        }
        result->name = kname;
        len = strncpy_from_user(kname, filename_user, PATH_MAX);
        if (len < 0 || len == PATH_MAX) {
            __putname(kname);
            kfree(result);
            return (filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
        }
    }

    atomic_set(&result->refcnt, 1);
    if (!len) {
        if (empty)
            *empty = 1;
        if (!(flags & LOOKUP_EMPTY)) {
            putname(result);
            return (filename *)ERR_PTR(-ENOENT);
        }
    }

    result->uptr = filename_user;
    result->aname = nullptr;
    audit_getname(result);
    return result;
}

filename *getname(const __user char *name) { return getname_flags(name, 0, nullptr); }

filename *getname_uflags(const __user char *name, int uflags)
{
    return getname_flags(name, (uflags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0, nullptr);
}

filename *getname_kernel(const char *kname)
{
    size_t len = strlen(kname) + 1;
    filename *result = (filename *)__getname();
    if (!result)
        return (filename *)ERR_PTR(-ENOMEM);

    if (len <= EMBEDDED_NAME_MAX) {
        result->name = (char *)result->iname;
    } else if (len <= PATH_MAX) {
        filename *tmp = (filename *)kmalloc(separate_record_size, GFP_KERNEL);
        if (!tmp) {
            __putname(result);
            return (filename *)ERR_PTR(-ENOMEM);
        }
        tmp->name = (char *)result;
        result = tmp;
    } else {
        __putname(result);
        return (filename *)ERR_PTR(-ENAMETOOLONG);
    }
    memcpy((char *)result->name, kname, len);
    result->uptr = nullptr;
    result->aname = nullptr;
    atomic_set(&result->refcnt, 1);
    audit_getname(result);
    return result;
}

void putname(filename *name)
{
    if (IS_ERR_OR_NULL(name))
        return;
    if (WARN_ON_ONCE(!atomic_read(&name->refcnt)))
        return;
    if (!atomic_dec_and_test(&name->refcnt))
        return;
    if (name->name != name->iname) {
        __putname(name->name);
        kfree(name);
    } else {
        __putname(name);
    }
}
