// The firmware loader: images read straight from the root file system
// under the kernel's own credentials, shared between concurrent requests
// for the same name.
//
// Locking: fw_cache.lock (spin lock) guards the image list and the sharing
// decision; fw_lock (mutex) guards status changes and the hand-over of an
// image to a handle. fw_lock is never taken under fw_cache.lock.
#include <ovrel/firmware.h>
#include <ovrel/device.h>
#include <ovrel/module.h>
#include <ovrel/moduleparam.h>
#include <ovrel/kernel_read_file.h>
#include <ovrel/initrd.h>
#include <ovrel/cred.h>
#include <ovrel/completion.h>
#include <ovrel/kref.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/spinlock.h>
#include <ovrel/slab.h>
#include <ovrel/vmalloc.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/workqueue.h>
#include <ovrel/utsname.h>
#include <ovrel/reboot.h>
#include <ovrel/notifier.h>
#include <ovrel/device/driver.h>
#include <ovrel/init.h>
#include <ovrel/guard.h>
#include <ovrel/highmem.h>
#include <asm/pgtable.h>
#include <uapi/ovrel/limits.h>
#include <lzma.h>
#include "../../../lib/deps/deps.h"

// Request options.
enum : u32 {
    // Besides its name, this bit makes assign_fw record the image name on the device, unless
    // FW_OPT_NOCACHE is set too.
    FW_OPT_UEVENT = 1U << 0,
    FW_OPT_NOWAIT = 1U << 1,
    FW_OPT_USERHELPER = 1U << 2,
    FW_OPT_NO_WARN = 1U << 3,
    // Keeps an image off the shared list: the request neither joins another one nor can be joined.
    FW_OPT_NOCACHE = 1U << 4,
    FW_OPT_NOFALLBACK_SYSFS = 1U << 5,
    FW_OPT_FALLBACK_PLATFORM = 1U << 6,
    // Reads a window of the file. It needs a caller's buffer, permits a nonzero offset and rules
    // out the .xz attempt, as the window is cut from the file as stored.
    FW_OPT_PARTIAL = 1U << 7,
};

enum fw_status {
    FW_STATUS_UNKNOWN,
    FW_STATUS_LOADING,
    FW_STATUS_DONE,
    FW_STATUS_ABORTED,
};

struct fw_state {
    completion done;
    fw_status status;
};

struct firmware_image_cache;

// One image, shared through ref by the handles that asked for it. The data has one of three
// owners, which free_fw_priv tells apart: the page array when is_paged_buf is set, the caller when
// caller_buffer_size is nonzero, and otherwise a vmalloc area that the image owns.
struct fw_priv {
    kref ref;
    list_head link;
    firmware_image_cache *cache;
    fw_state state;
    void *data;
    size_t size;
    size_t caller_buffer_size; // 0: the loader allocated data
    size_t file_offset;
    u32 opt_flags;
    bool is_paged_buf;
    page **pages;
    // Pages actually held; page_array_size is the number of slots, so page_count never exceeds it.
    int page_count;
    int page_array_size;
    const char *fw_name;
};

// The list holds no reference of its own: an image stays on it just as long as some handle uses
// it.
struct firmware_image_cache {
    spinlock lock;
    list_head images;
    int state; // 1 while the system prepares to sleep
};

static firmware_image_cache fw_cache = {
    .lock = __SPIN_LOCK_UNLOCKED(fw_cache.lock),
    .images = LIST_HEAD_INIT(fw_cache.images),
    .state = 0,
};

static DEFINE_MUTEX(fw_lock);

#undef MODULE_PARAM_PREFIX
// Fixes the parameter's name as firmware_class.path, whatever this source file is called.
#define MODULE_PARAM_PREFIX "firmware_class."
// An extra directory searched before the built-in ones. It starts out empty, and an empty entry is
// skipped.
static char fw_path_para[256];
static const param_string_desc fw_path_desc = {sizeof(fw_path_para), fw_path_para};
module_param_named(path, fw_path_desc, string, 0644);

// ---- image records ----

static fw_priv *__allocate_fw_priv(const char *fw_name, firmware_image_cache *fwc, void *dbuf,
                                   size_t size, size_t offset, u32 opt_flags)
{
    // a window needs somewhere to go, and an offset makes sense only for one
    if ((opt_flags & FW_OPT_PARTIAL) && !dbuf)
        return nullptr;
    if (offset != 0 && !(opt_flags & FW_OPT_PARTIAL))
        return nullptr;

    // Atomic allocation, because alloc_lookup_fw_priv calls this with a spin lock held and must
    // not sleep.
    fw_priv *fp = (fw_priv *)kzalloc(sizeof(*fp), GFP_ATOMIC);
    if (!fp)
        return nullptr;
    fp->fw_name = kstrdup_const(fw_name, GFP_ATOMIC);
    if (!fp->fw_name) {
        kfree(fp);
        return nullptr;
    }
    kref_init(&fp->ref);
    fp->cache = fwc;
    fp->data = dbuf;
    fp->caller_buffer_size = size;
    fp->file_offset = offset;
    fp->opt_flags = opt_flags;
    init_completion(&fp->state.done);
    fp->state.status = FW_STATUS_UNKNOWN;
    // Linked to itself, so the list_del() in free_fw_priv also works for an image that never
    // joined the list.
    INIT_LIST_HEAD(&fp->link);
    pr_debug("firmware_class: %s: fw-%s fw_priv=%p\n", __func__, fw_name, fp);
    return fp;
}

static fw_priv *__lookup_fw_priv(const char *fw_name) __requires(&fw_cache.lock)
{
    fw_priv *tmp;
    list_for_each_entry(tmp, &fw_cache.images, link)
        if (!strcmp(tmp->fw_name, fw_name))
            return tmp;
    return nullptr;
}

// 1 with a shared image, 0 with a new one, or -ENOMEM.
static int alloc_lookup_fw_priv(const char *fw_name, firmware_image_cache *fwc, fw_priv **out,
                                void *dbuf, size_t size, size_t offset, u32 opt_flags)
{
    // one cache exists; the lock is named directly for the lock analysis
    guard<spinlock> g(&fw_cache.lock);
    // A request with its own buffer or window cannot use an image that was read for someone else.
    if (!(opt_flags & (FW_OPT_NOCACHE | FW_OPT_PARTIAL))) {
        if (fw_priv *tmp = __lookup_fw_priv(fw_name)) {
            // Taken under the lock that free_fw_priv holds while it drops a reference, so the
            // count cannot reach zero in between.
            kref_get(&tmp->ref);
            *out = tmp;
            pr_debug("firmware_class: batched request - sharing the same struct fw_priv and "
                     "lookup for multiple requests\n");
            return 1;
        }
    }
    fw_priv *tmp = __allocate_fw_priv(fw_name, fwc, dbuf, size, offset, opt_flags);
    // Listed before anything has been read: a second request for the name finds the entry and
    // waits for its completion instead of reading the file again.
    if (tmp && !(opt_flags & FW_OPT_NOCACHE))
        list_add(&tmp->link, &fwc->images);
    *out = tmp;
    return tmp ? 0 : -ENOMEM;
}

// Also undoes a failed decompression. Without a page array it returns at once and so leaves a
// caller's buffer alone; otherwise it resets the fields, and the next directory starts from an
// empty image.
static void free_fw_paged_buf(fw_priv *fp)
{
    if (!fp->pages)
        return;
    // The mapping must go before the pages under it are given back.
    if (fp->data && fp->is_paged_buf)
        vunmap(fp->data);
    for (int i = 0; i < fp->page_count; i++)
        __free_page(fp->pages[i]);
    kvfree(fp->pages);
    fp->pages = nullptr;
    fp->page_array_size = 0;
    fp->page_count = 0;
    fp->data = nullptr;
}

// The last reference is dropped under the cache lock, so a lookup never
// shares an image that is being freed.
static void free_fw_priv(fw_priv *fp)
{
    spin_lock(&fw_cache.lock);
    if (!refcount_dec_and_test(&fp->ref.refcount)) {
        spin_unlock(&fw_cache.lock);
        return;
    }
    list_del(&fp->link);
    // Off the list and without references, the image can no longer be found, so the rest is freed
    // without the lock.
    spin_unlock(&fw_cache.lock);
    if (fp->is_paged_buf)
        free_fw_paged_buf(fp);
    else if (!fp->caller_buffer_size)
        vfree(fp->data);
    kfree_const(fp->fw_name);
    kfree(fp);
}

// The one place where an image reaches its final status. complete_all() leaves the completion done
// for good, so a request that joins later does not block either.
static void fw_state_done(fw_priv *fp, fw_status status) __requires(&fw_lock)
{
    fp->state.status = status;
    complete_all(&fp->state.done);
}

// ---- decompression ----

static int fw_grow_paged_buf(fw_priv *fp, int pages_needed)
{
    // The array at least doubles, which keeps copying rare when pages are added one by one: asking
    // for 1, 2, 3 and 5 pages gives 1, 2, 4 and 8 slots.
    if (fp->page_array_size < pages_needed) {
        int new_size = max(pages_needed, fp->page_array_size * 2);
        page **arr = (page **)kvmalloc_array((size_t)new_size, sizeof(page *), GFP_KERNEL);
        if (!arr)
            return -ENOMEM;
        if (fp->pages)
            memcpy(arr, fp->pages, (size_t)fp->page_array_size * sizeof(page *));
        memset(&arr[fp->page_array_size], 0,
               sizeof(page *) * (size_t)(new_size - fp->page_array_size));
        kvfree(fp->pages);
        fp->pages = arr;
        fp->page_array_size = new_size;
    }
    // The count rises with each page obtained, so after a failure free_fw_paged_buf frees exactly
    // the pages that exist.
    while (fp->page_count < pages_needed) {
        page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
        if (!p)
            return -ENOMEM;
        fp->pages[fp->page_count++] = p;
    }
    return 0;
}

// Also called with LZMA_OK when the decoder stopped before the end of the stream; that becomes
// -EINVAL like other bad data.
static int fw_xz_error(lzma_ret ret)
{
    pr_warn("xz decompression failed (xz_ret=%d)\n", (int)ret);
    return ret == LZMA_MEM_ERROR ? -ENOMEM : -EINVAL;
}

// The multiplication is checked, since a wrapped product would give the decoder a block smaller
// than it asked for. A product of zero is raised to one byte because liblzma reads null as out of
// memory.
static void *fw_xz_alloc(void *, size_t nmemb, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes))
        return nullptr;
    return dep_alloc(bytes ? bytes : 1);
}
static void fw_xz_free(void *, void *ptr) { dep_free(ptr); }
static const lzma_allocator fw_xz_allocator = {fw_xz_alloc, fw_xz_free, nullptr};

// Unpacks into the caller's buffer if there is one, otherwise into single pages that are mapped
// together at the end. On failure the pages stay with the image, and fw_get_filesystem_firmware
// frees them.
static int fw_decompress_xz(device *dev, fw_priv *fp, size_t in_size, const void *in_buffer)
{
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &fw_xz_allocator;
    // UINT64_MAX means no memory limit for the decoder, and zero flags mean a single stream.
    if (dep_call([&] { return lzma_stream_decoder(&s, UINT64_MAX, 0); }) != LZMA_OK)
        return -ENOMEM;
    s.next_in = (const u8 *)in_buffer;
    s.avail_in = in_size;

    int err = 0;
    if (fp->data && fp->caller_buffer_size) {
        // straight into the caller's buffer, in one call
        s.next_out = (u8 *)fp->data;
        s.avail_out = fp->caller_buffer_size;
        // LZMA_FINISH, because the whole input is already in memory. If the buffer fills before
        // the stream ends, the result is not LZMA_STREAM_END and the load fails instead of passing
        // on a cut-off image.
        lzma_ret r = dep_call([&] { return lzma_code(&s, LZMA_FINISH); });
        if (r == LZMA_STREAM_END)
            fp->size = s.total_out;
        else
            err = fw_xz_error(r);
    } else {
        // an image of unknown size grows a page at a time
        lzma_ret r = LZMA_OK;
        // With 4096-byte pages, an image of 10000 bytes takes three rounds producing 4096, 4096
        // and 1808 bytes, and fp->size adds up to 10000.
        for (;;) {
            err = fw_grow_paged_buf(fp, fp->page_count + 1);
            if (err)
                break;
            page *pg = fp->pages[fp->page_count - 1];
            // The page may be high memory without a permanent kernel address, so it is mapped just
            // for this one decoder call.
            u8 *out = (u8 *)kmap_local_page(pg);
            s.next_out = out;
            s.avail_out = PAGE_SIZE;
            r = dep_call([&] { return lzma_code(&s, LZMA_FINISH); });
            size_t produced = PAGE_SIZE - s.avail_out;
            kunmap_local(out);
            fp->size += produced;
            // A page that was not filled means the decoder has nothing more to give. If it still
            // says LZMA_OK, the input was cut short, and the check below turns that into an error.
            if (produced < PAGE_SIZE || r != LZMA_OK)
                break;
        }
        if (!err) {
            if (r == LZMA_STREAM_END) {
                fp->is_paged_buf = true;
                // Makes the scattered pages one contiguous, read-only range, which is what
                // fw->data needs.
                fp->data = vmap(fp->pages, (unsigned int)fp->page_count, 0, PAGE_KERNEL_RO);
                if (!fp->data)
                    err = -ENOMEM;
            } else {
                err = fw_xz_error(r);
            }
        }
    }
    // Frees the decoder's own memory, after success and failure alike.
    dep_call([&] {
        lzma_end(&s);
        return 0;
    });
    return err;
}

// ---- reading from the file system ----

// Where the one-time hint about missing firmware sends the reader; a
// distribution points it at its own page.
static const char missing_firmware_page[] = "https://vmovrel.example/firmware";

// Tries the directories in order and stops at the first file that loads; _request_firmware calls
// it once for the plain name and once for ".xz". If none loads, the result is the error of the
// last directory tried.
static int fw_get_filesystem_firmware(device *dev, fw_priv *fp, const char *suffix,
                                      int (*decompress)(device *dev, fw_priv *fp, size_t in_size,
                                                        const void *in_buffer))
{
    static bool missing_hint_shown;
    const char *release = init_utsname()->release;
    char updates_rel[80], lib_rel[80];
    snprintf(updates_rel, sizeof(updates_rel), "/lib/firmware/updates/%s", release);
    snprintf(lib_rel, sizeof(lib_rel), "/lib/firmware/%s", release);
    // Order is priority: the parameter's directory first, then updates before the regular tree,
    // and in each the release's own directory before the common one.
    const char *const fw_path[] = {fw_path_para, updates_rel, "/lib/firmware/updates", lib_rel,
                                   "/lib/firmware"};

    // The limit when the reader allocates the buffer itself; a caller's buffer replaces it with
    // its own size.
    size_t msize = INT_MAX;
    void *buffer = nullptr;
    // into the caller's buffer only when there is nothing to unpack first
    if (!decompress && fp->data) {
        buffer = fp->data;
        msize = fp->caller_buffer_size;
    }

    char *path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!path)
        return -ENOMEM;

    // Early in boot the files may still be being unpacked from the initramfs, and looking too soon
    // would miss them.
    wait_for_initramfs();
    int rc = -ENOENT;
    for (const char *dir : fw_path) {
        size_t file_size = 0;
        size_t *file_size_ptr = nullptr;
        if (!dir[0])
            continue;
        int len = snprintf(path, PATH_MAX, "%s/%s%s", dir, fp->fw_name, suffix);
        // snprintf() returns the length it wanted, so this catches a truncated path before a wrong
        // file can be opened. It ends the search instead of trying shorter directories.
        if (len >= PATH_MAX) {
            rc = -ENAMETOOLONG;
            break;
        }
        // Needed for each attempt, because the page-wise decompression adds to the size left here.
        fp->size = 0;
        // a window reports the whole size, and may be shorter than the file
        if (buffer && (fp->opt_flags & FW_OPT_PARTIAL))
            file_size_ptr = &file_size;
        ssize_t r = kernel_read_file_from_path_initns(path, (loff_t)fp->file_offset, &buffer, msize,
                                                      file_size_ptr, READING_FIRMWARE);
        if (r < 0) {
            rc = (int)r;
            dev_dbg(dev, "loading %s failed with error %d\n", path, rc);
            // Any error, not just a missing file, moves the search on to the next directory.
            continue;
        }
        dev_info(dev, "firmware: direct-loading firmware %s\n", fp->fw_name);
        if (decompress) {
            dev_dbg(dev, "f/w decompressing %s\n", fp->fw_name);
            rc = decompress(dev, fp, (size_t)r, buffer);
            // the compressed file is no longer needed
            vfree(buffer);
            buffer = nullptr;
            if (rc) {
                // Drops the pages of the failed attempt, so that the next directory does not
                // append to them.
                free_fw_paged_buf(fp);
                continue;
            }
        } else {
            dev_dbg(dev, "direct-loading %s\n", fp->fw_name);
            // With a caller's buffer, data already points to it; otherwise the image takes over
            // the area the reader allocated, and free_fw_priv frees it.
            if (!fp->data)
                fp->data = buffer;
            fp->size = (size_t)r;
        }
        {
            // Must follow the setting of data and size: completing the image wakes the waiters,
            // who read both.
            guard<mutex> g(&fw_lock);
            fw_state_done(fp, FW_STATUS_DONE);
        }
        rc = 0;
        break;
    }
    kfree(path);

    if (rc) {
        dev_err(dev, "firmware: failed to load %s (%d)\n", fp->fw_name, rc);
        if (rc == -ENOENT && !missing_hint_shown) {
            missing_hint_shown = true;
            pr_err("firmware_class: See %s for information about missing firmware\n",
                   missing_firmware_page);
        }
    }
    return rc;
}

// ---- names recorded on devices ----

struct fw_name_devm {
    // Holds the address of fw_cache, marking the record as one made by fw_add_devm_name.
    unsigned long magic;
    const char *name;
};

// Runs when the device's managed resources are released. It frees just the name, as the record
// itself belongs to devres.
static void fw_name_devm_release(device *dev, void *res)
{
    fw_name_devm *fwn = (fw_name_devm *)res;
    if (fwn->magic == (unsigned long)&fw_cache)
        pr_debug("firmware_class: %s: fw_name-%s devm-%p released\n", __func__, fwn->name, res);
    kfree_const(fwn->name);
}

static int fw_devm_match(device *dev, void *res, void *match_data)
{
    fw_name_devm *fwn = (fw_name_devm *)res;
    return fwn->magic == (unsigned long)&fw_cache && !strcmp(fwn->name, (const char *)match_data);
}

// Tells whether this name is recorded on the device, by assign_fw or by firmware_request_cache.
static bool fw_cache_is_setup(device *dev, const char *name)
{
    return devres_find(dev, fw_name_devm_release, fw_devm_match, (void *)name) != nullptr;
}

// Loading the same name again adds no second record and still returns 0. Both callers hold
// fw_lock, so two of them cannot both find the name missing and add it twice.
static int fw_add_devm_name(device *dev, const char *name)
{
    if (fw_cache_is_setup(dev, name))
        return 0;
    fw_name_devm *fwn = (fw_name_devm *)devres_alloc(fw_name_devm_release, sizeof(*fwn), GFP_KERNEL);
    if (!fwn)
        return -ENOMEM;
    fwn->name = kstrdup_const(name, GFP_KERNEL);
    if (!fwn->name) {
        devres_free(fwn);
        return -ENOMEM;
    }
    // Set before devres_add(), since fw_devm_match ignores a record without it.
    fwn->magic = (unsigned long)&fw_cache;
    devres_add(dev, fwn);
    return 0;
}

// ---- requests ----

static int assign_fw(firmware *fw, device *dev) __requires(&fw_lock)
{
    fw_priv *fp = fw->priv;
    // An empty file counts as a missing one. Each request sharing the image comes through here, so
    // they all get the same -ENOENT.
    if (!fp->size || fp->state.status == FW_STATUS_ABORTED)
        return -ENOENT;
    // a device remembers what it loaded, so it can be kept across sleep
    if (dev && (fp->opt_flags & FW_OPT_UEVENT) && !(fp->opt_flags & FW_OPT_NOCACHE)) {
        int ret = fw_add_devm_name(dev, fp->fw_name);
        if (ret)
            return ret;
    }
    // The handle points into the shared image and copies nothing, so the data is valid until
    // release_firmware.
    fw->data = (const u8 *)fp->data;
    fw->size = fp->size;
    return 0;
}

// Refuses ".." as a whole path component, which could lead out of the firmware directories:
// "../a", "a/../b" and "a/.." are caught, while "a..b" and "..a" pass.
static bool fw_name_has_dotdot(const char *name)
{
    size_t len = strlen(name);
    return !strcmp(name, "..") || !strncmp(name, "../", 3) || strstr(name, "/../") ||
           (len >= 3 && !strcmp(name + len - 3, "/.."));
}

// 0: a new image to load; 1: done (built-in or shared); < 0: error.
static int _request_firmware_prepare(firmware **firmware_p, const char *name, device *dev,
                                     void *dbuf, size_t size, size_t offset, u32 opt_flags)
{
    // Zeroed, so that release_firmware can take the handle however early the request fails.
    firmware *fw = (firmware *)kzalloc(sizeof(*fw), GFP_KERNEL);
    *firmware_p = fw;
    if (!fw) {
        dev_err(dev, "%s: kmalloc(struct firmware) failed\n", __func__);
        return -ENOMEM;
    }
    if (firmware_request_builtin_buf(fw, name, dbuf, size)) {
        dev_dbg(dev, "using built-in %s\n", name);
        return 1;
    }

    fw_priv *fp;
    int ret = alloc_lookup_fw_priv(name, &fw_cache, &fp, dbuf, size, offset, opt_flags);
    // Stored before any wait: if the wait is killed, release_firmware finds the image here and
    // drops this request's reference.
    fw->priv = fp;
    if (ret <= 0)
        return ret;

    // someone else loads it: wait for them
    ret = wait_for_completion_killable(&fp->state.done);
    if (ret)
        return ret;
    if (fp->state.status == FW_STATUS_ABORTED)
        return -ENOENT;
    // The image is shared, but the handle and the record on the device are this request's own, so
    // a sharer runs assign_fw too.
    guard<mutex> g(&fw_lock);
    ret = assign_fw(fw, dev);
    return ret < 0 ? ret : 1;
}

// Wakes the waiters with a failure, as otherwise they would block on an image that nobody is
// reading any more. An image already marked done stays so, for example when only recording the
// name failed.
static void fw_abort_batch_reqs(firmware *fw)
{
    if (!fw || !fw->priv)
        return;
    guard<mutex> g(&fw_lock);
    if (fw->priv->state.status != FW_STATUS_DONE)
        fw_state_done(fw->priv, FW_STATUS_ABORTED);
}

// The common path of all requests: check the name, join or create the image, read it if it is new,
// then fill in the handle. On failure the caller's pointer is set to null.
static int _request_firmware(const firmware **firmware_p, const char *name, device *dev,
                             void *buf, size_t size, size_t offset, u32 opt_flags)
{
    firmware *fw = nullptr;
    bool loading = false; // this call reads the image others may wait for
    int ret;

    // Checked apart from the rest, because the exit path writes through this pointer.
    if (!firmware_p)
        return -EINVAL;
    if (!name || name[0] == '\0') {
        ret = -EINVAL;
        goto out;
    }
    if (fw_name_has_dotdot(name)) {
        dev_warn(dev, "Firmware load for '%s' refused, path contains '..' component\n", name);
        ret = -EINVAL;
        goto out;
    }

    ret = _request_firmware_prepare(&fw, name, dev, buf, size, offset, opt_flags);
    if (ret <= 0) {
        if (ret < 0)
            goto out;
        loading = true;
        {
            // the loader reads as the kernel, whoever asked
            cred *kern_cred = prepare_kernel_cred(nullptr);
            if (!kern_cred) {
                ret = -ENOMEM;
                goto out;
            }
            // The task's own credentials must come back on every path, so nothing returns between
            // here and revert_creds().
            const cred *old_cred = override_creds(kern_cred);
            ret = fw_get_filesystem_firmware(dev, fw->priv, "", nullptr);
            // The compressed file is tried just when the plain search ended with -ENOENT; any
            // other error is final.
            if (ret == -ENOENT && !(opt_flags & FW_OPT_PARTIAL))
                ret = fw_get_filesystem_firmware(dev, fw->priv, ".xz", fw_decompress_xz);
            revert_creds(old_cred);
            put_cred(kern_cred);
        }
        if (ret) {
            if (!(opt_flags & FW_OPT_NO_WARN))
                dev_warn(dev, "Direct firmware load for %s failed with error %d\n", name, ret);
        } else {
            guard<mutex> g(&fw_lock);
            ret = assign_fw(fw, dev);
        }
    } else {
        ret = 0;
    }

out:
    if (ret < 0) {
        // only the reader gives up for everybody; a waiter that was killed
        // leaves the shared image to the others
        if (loading)
            fw_abort_batch_reqs(fw);
        // Drops this request's reference; the image itself lives on while other handles use it.
        release_firmware(fw);
        fw = nullptr;
    }
    *firmware_p = fw;
    return ret;
}

int request_firmware(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT);
}

// Like request_firmware, but without the warning that _request_firmware prints on failure.
int firmware_request_nowarn(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0,
                             FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK_SYSFS);
}

int firmware_request_platform(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_FALLBACK_PLATFORM);
}

// The data ends up in buf, which the caller keeps and frees, though the handle still needs
// release_firmware. A name already recorded on the device is refused with -EOPNOTSUPP.
int request_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf,
                              size_t size)
{
    if (dev && fw_cache_is_setup(dev, name))
        return -EOPNOTSUPP;
    return _request_firmware(fw, name, dev, buf, size, 0, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}

// Reads at most size bytes from offset on. FW_OPT_PARTIAL makes the reader report the file size
// separately, which lets a file longer than the buffer through.
int request_partial_firmware_into_buf(const firmware **fw, const char *name, device *dev,
                                      void *buf, size_t size, size_t offset)
{
    if (dev && fw_cache_is_setup(dev, name))
        return -EOPNOTSUPP;
    return _request_firmware(fw, name, dev, buf, size, offset,
                             FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL);
}

// Accepts null. Built-in data is never freed, while the handle itself always is.
void release_firmware(const firmware *fw)
{
    if (!fw)
        return;
    if (!firmware_is_builtin(fw)) {
        if (fw->priv)
            free_fw_priv(fw->priv);
        else
            vfree(fw->data);
    }
    kfree(fw);
}

// Records the name on the device without loading anything. The lock is the one assign_fw runs
// under, which keeps the check for duplicates sound.
int firmware_request_cache(device *dev, const char *name)
{
    guard<mutex> g(&fw_lock);
    return fw_add_devm_name(dev, name);
}

// ---- asynchronous requests ----

struct firmware_work {
    // Embedded, so that request_firmware_work_func can get from the work item back to the whole
    // request.
    work_struct work;
    module *owner;
    const char *name;
    device *dev;
    void *context;
    void (*cont)(const firmware *fw, void *context);
    u32 opt_flags;
};

// Runs on a workqueue, and there owns the request and the references taken for it.
static void request_firmware_work_func(work_struct *work)
{
    firmware_work *fw_work = container_of(work, firmware_work, work);
    const firmware *fw;
    (void)_request_firmware(&fw, fw_work->name, fw_work->dev, nullptr, 0, 0, fw_work->opt_flags);
    // Called exactly once, with null if the load failed; the callback has to release the handle it
    // gets.
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->dev);
    // Comes after the callback, whose code may live in this module and must not be unloaded while
    // it runs.
    module_put(fw_work->owner);
    kfree_const(fw_work->name);
    kfree(fw_work);
}

// A return of 0 means just that the request is queued; the outcome goes to cont. On an error cont
// is never called and nothing is kept.
int request_firmware_nowait(module *mod, bool uevent, const char *name, device *dev, gfp_t gfp,
                            void *context, void (*cont)(const firmware *fw, void *context))
{
    firmware_work *fw_work = (firmware_work *)kzalloc(sizeof(*fw_work), gfp);
    if (!fw_work)
        return -ENOMEM;
    fw_work->owner = mod;
    // Copied, because the caller's string may be gone by the time the work runs.
    fw_work->name = kstrdup_const(name, gfp);
    if (!fw_work->name) {
        kfree(fw_work);
        return -ENOMEM;
    }
    fw_work->dev = dev;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);

    if (!uevent && dev && fw_cache_is_setup(dev, name)) {
        kfree_const(fw_work->name);
        kfree(fw_work);
        return -EOPNOTSUPP;
    }
    // Holds the module until the callback has returned; one already on its way out is refused.
    if (!try_module_get(mod)) {
        kfree_const(fw_work->name);
        kfree(fw_work);
        return -EFAULT;
    }
    // Keeps the device alive until the work is done; request_firmware_work_func drops this
    // reference.
    get_device(fw_work->dev);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    schedule_work(&fw_work->work);
    return 0;
}

// ---- start-up ----

// A sleep that gets this far adds no more images to the cache.
static int fw_suspend(void)
{
    fw_cache.state = 0;
    return 0;
}

static syscore_ops fw_syscore_ops = {.suspend = fw_suspend};

// Nothing to do at shutdown: NOTIFY_DONE lets the other notifiers carry on.
static int fw_shutdown_notify(notifier_block *unused1, unsigned long unused2, void *unused3)
{
    return NOTIFY_DONE;
}

static notifier_block fw_shutdown_nb = {.notifier_call = fw_shutdown_notify};

static int __init firmware_class_init(void)
{
    register_syscore_ops(&fw_syscore_ops);
    int ret = register_reboot_notifier(&fw_shutdown_nb);
    // Takes back the first registration, so a failed start leaves neither hook behind.
    if (ret)
        unregister_syscore_ops(&fw_syscore_ops);
    return ret;
}
fs_initcall(firmware_class_init);
