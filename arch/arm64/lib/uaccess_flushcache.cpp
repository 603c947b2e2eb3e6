// Copies whose destination is persistent memory: the data is written, then
// the written range is cleaned to the point of persistence.
#include <ovrel/io.h>
#include <ovrel/mm.h>
#include <ovrel/uaccess.h>

// Cache maintenance to the point of persistence (memory manager).
void dcache_clean_pop(unsigned long start, unsigned long end);

void memcpy_flushcache(void *dst, const void *src, size_t n)
{
    memcpy(dst, src, n);
    dcache_clean_pop((unsigned long)dst, (unsigned long)dst + n);
}

unsigned long __copy_user_flushcache(void *to, const void __user *from, unsigned long n)
{
    // the tag byte is removed as for any user address of this task
    unsigned long addr = (unsigned long)from;
    addr &= (unsigned long)((long)(addr << 8) >> 8);
    unsigned long rc = raw_copy_from_user(to, (const void __user *)addr, n);
    dcache_clean_pop((unsigned long)to, (unsigned long)to + n - rc);
    return rc;
}

void memcpy_page_flushcache(char *to, page *page, size_t offset, size_t len)
{
    memcpy_flushcache(to, (const char *)page_address(page) + offset, len);
}
