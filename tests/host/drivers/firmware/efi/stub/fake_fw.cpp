// The fake firmware behind the stub's host tests (see fake_fw.h).
// system headers first: the stub's header makes later declarations hidden
#include <sys/mman.h>
#include "fake_fw.h"

namespace fakefw {

// Plays the firmware side of the stub's boot: static service tables point at the functions below,
// and these work on the state held in one heap object, fw. start() builds that object, fills the
// tables and hands the system table to the stub, so it has to run before the other calls; stop()
// releases it all. Arena and pool calls that succeed change the map key, which ties them to the
// memory map call and the exit from boot services. Misuse by the stub, such as freeing an unknown
// block, is reported as a test failure besides the error status.
firmware *fw;
unsigned long image_start, image_size, image_memsize;

// The raw mapping is kept apart from fw->arena_base, which is rounded up; munmap needs the
// original start and length.
static void *arena_map;
static size_t arena_map_len;
static efi_system_table_t systab;
static efi_boot_services_t bs;
static efi_runtime_services_t rt;
static efi_simple_text_output_t con_out;
static efi_rng_protocol_t rng;
static efi_tcg2_protocol_t tcg2;
static efi_load_file2_protocol_t lf2;
static efi_simple_file_system_protocol_t fs;
// Only the addresses of these objects matter: they serve as distinct handles that handle_protocol
// compares.
static int image_handle_obj, device_handle_obj, lf2_handle_obj;

static const u64 PAGE = EFI_PAGE_SIZE;

static bool guid_is(const efi_guid_t *g, const efi_guid_t &w) { return efi_guidcmp_eq(*g, w); }

// The end is exclusive: the first address past the last page.
u64 arena_end() { return fw->arena_base + fw->page_state.size() * PAGE; }

// The count includes the pages start() reserves for the image, so a leak check should compare
// against a count taken earlier, not against zero.
size_t pages_in_use()
{
    size_t n = 0;
    for (u8 s : fw->page_state)
        n += s != 0;
    return n;
}

u8 *ptr(u64 addr) { return (u8 *)(uintptr_t)addr; }

// Overwrites whatever state the pages had and leaves the map key alone. A range past the arena's
// end fails the assertion before a page is marked.
void reserve(u64 addr, u64 pages, u32 type)
{
    u64 first = (addr - fw->arena_base) / PAGE;
    ASSERT_LE(first + pages, fw->page_state.size());
    for (u64 i = 0; i < pages; i++)
        fw->page_state[first + i] = (u8)(type + 1);
}

// --- memory ------------------------------------------------------------------

static std::vector<efi_memory_desc_t> arena_descs()
{
    std::vector<efi_memory_desc_t> v;
    for (size_t i = 0; i < fw->page_state.size();) {
        // Neighbouring pages with the same state merge into one descriptor, even when they came
        // from separate allocations. States 0, 0, 3, 3, 3 give two free pages and then three pages
        // of type 2.
        size_t j = i;
        while (j < fw->page_state.size() && fw->page_state[j] == fw->page_state[i])
            j++;
        u8 s = fw->page_state[i];
        v.push_back({s ? (u32)(s - 1) : (u32)EFI_CONVENTIONAL_MEMORY, 0, fw->arena_base + i * PAGE, 0, j - i,
                     EFI_MEMORY_WB});
        i = j;
    }
    return v;
}

static efi_status_t get_memory_map(unsigned long *size, efi_memory_desc_t *map, unsigned long *key,
                                   unsigned long *desc_size, u32 *desc_ver)
{
    // A map set by a test wins over the arena as soon as it has one entry.
    std::vector<efi_memory_desc_t> v = fw->custom_map.empty() ? arena_descs() : fw->custom_map;
    unsigned long need = v.size() * fw->desc_size;
    *desc_size = fw->desc_size;
    *desc_ver = 1;
    // A null or short buffer gets only the needed size, the stride and the version; the key is
    // written only along with a full map.
    if (*size < need || !map) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < v.size(); i++) {
        char *d = (char *)map + i * fw->desc_size;
        // The stride may exceed the record, so the tail of each slot holds a pattern instead of
        // zeros. A caller that steps by sizeof instead of the reported stride then reads garbage
        // and is noticed.
        memset(d, 0x5a, fw->desc_size);
        memcpy(d, &v[i], sizeof(v[i]));
    }
    *size = need;
    *key = fw->map_key;
    return EFI_SUCCESS;
}

// The bounds test comes first so that the loop cannot index past page_state.
static bool range_free(u64 first, u64 pages)
{
    if (first + pages > fw->page_state.size())
        return false;
    for (u64 i = 0; i < pages; i++)
        if (fw->page_state[first + i])
            return false;
    return true;
}

// Serves either a test's map, where only the bookkeeping changes, or the arena, where the pages
// are marked with type + 1. A request for zero pages is refused like an exhausted firmware.
static efi_status_t allocate_pages(int type, int mem_type, unsigned long pages, efi_physical_addr_t *addr)
{
    if (fw->fail_pages || pages == 0)
        return EFI_OUT_OF_RESOURCES;
    if (!fw->custom_map.empty()) {
        // only placement at an address is served from a test's map
        if (type != EFI_ALLOCATE_ADDRESS)
            return EFI_OUT_OF_RESOURCES;
        u64 a = *addr, end = a + pages * PAGE;
        // The second test catches a range whose end wraps past the top of the 64-bit space.
        if (a % PAGE || end < a)
            return EFI_INVALID_PARAMETER;
        // The range must fit inside a single free descriptor; one that straddles two adjacent
        // descriptors is not found.
        for (auto &md : fw->custom_map)
            if (md.type == EFI_CONVENTIONAL_MEMORY && a >= md.phys_addr &&
                end <= md.phys_addr + md.num_pages * PAGE) {
                // Half-open overlap test against earlier placements. With two pages held at
                // 0x1000, a request at 0x2000 is refused and one at 0x3000 passes.
                for (auto &r : fw->custom_allocs)
                    if (a < r.first + r.second * PAGE && r.first < end)
                        return EFI_NOT_FOUND;
                fw->custom_allocs.push_back({a, pages});
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    size_t n = fw->page_state.size();
    if (pages > n)
        return EFI_OUT_OF_RESOURCES;
    u64 first;
    if (type == EFI_ALLOCATE_ADDRESS) {
        if (*addr % PAGE || *addr < fw->arena_base || *addr >= arena_end())
            return EFI_NOT_FOUND;
        // The address was checked to lie in the arena, so the subtraction cannot wrap; range_free
        // then checks that the length fits.
        first = (*addr - fw->arena_base) / PAGE;
        if (!range_free(first, pages))
            return EFI_NOT_FOUND;
    } else {
        // top down, wholly at or below the limit
        u64 limit_pages = n;
        if (type == EFI_ALLOCATE_MAX_ADDRESS) {
            if (*addr < fw->arena_base)
                return EFI_OUT_OF_RESOURCES;
            // The limit is the last byte that may be used, hence the + 1. A limit of base + 0x2fff
            // allows three pages, base + 0x2ffe only two.
            u64 top = (*addr - fw->arena_base + 1) / PAGE;
            if (top < limit_pages)
                limit_pages = top;
        }
        if (pages > limit_pages)
            return EFI_OUT_OF_RESOURCES;
        // Starts one above the highest candidate because the loop condition decrements before the
        // body runs. With 8 pages allowed and 3 wanted, i starts at 6 and the first try is page 5;
        // the last try is page 0.
        u64 i = limit_pages - pages + 1;
        bool found = false;
        while (i-- > 0)
            if (range_free(i, pages)) {
                found = true;
                break;
            }
        if (!found)
            return EFI_OUT_OF_RESOURCES;
        first = i;
    }
    for (u64 i = 0; i < pages; i++)
        fw->page_state[first + i] = (u8)(mem_type + 1);
    *addr = fw->arena_base + first * PAGE;
    // A map fetched before this allocation is now out of date, so exit_boot_services will refuse
    // its key.
    fw->map_key++;
    return EFI_SUCCESS;
}

static efi_status_t free_pages(efi_physical_addr_t addr, unsigned long pages)
{
    if (!fw->custom_map.empty()) {
        // Address and page count must both match one placement; freeing part of a block counts as
        // unknown.
        for (size_t i = 0; i < fw->custom_allocs.size(); i++)
            if (fw->custom_allocs[i].first == addr && fw->custom_allocs[i].second == pages) {
                fw->custom_allocs.erase(fw->custom_allocs.begin() + i);
                return EFI_SUCCESS;
            }
        ADD_FAILURE() << "FreePages of an unknown block " << std::hex << addr;
        return EFI_NOT_FOUND;
    }
    if (addr % PAGE || addr < fw->arena_base || addr + pages * PAGE > arena_end()) {
        ADD_FAILURE() << "FreePages outside the arena " << std::hex << addr << " pages " << pages;
        return EFI_NOT_FOUND;
    }
    u64 first = (addr - fw->arena_base) / PAGE;
    // The arena keeps state per page and not per block, so part of an allocation may be freed. On
    // a page that is already free the loop stops, with the pages before it released and the test
    // marked as failed.
    for (u64 i = 0; i < pages; i++) {
        if (!fw->page_state[first + i]) {
            ADD_FAILURE() << "FreePages of a free page " << std::hex << addr + i * PAGE;
            return EFI_NOT_FOUND;
        }
        fw->page_state[first + i] = 0;
    }
    fw->map_key++;
    return EFI_SUCCESS;
}

static efi_status_t allocate_pool(int mem_type, unsigned long size, void **out)
{
    // With fail_pool_at at 2, the first call lowers it to 1 and succeeds, and the second reaches 0
    // and fails. At 0 the countdown is off, so later calls succeed again.
    if (fw->fail_pool_at > 0 && --fw->fail_pool_at == 0)
        return EFI_OUT_OF_RESOURCES;
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    void *p = malloc(size ? size : 1);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    // The fill makes code that counts on zeroed pool memory misbehave visibly.
    memset(p, 0xcc, size);
    // The record lets free_pool recognise the block and lets stop() release what the stub never
    // freed.
    fw->pools[p] = size;
    *out = p;
    fw->map_key++;
    return EFI_SUCCESS;
}

static efi_status_t free_pool(void *p)
{
    // Looking the pointer up first turns a double or foreign free into a test failure instead of
    // passing it to free().
    auto it = fw->pools.find(p);
    if (it == fw->pools.end()) {
        ADD_FAILURE() << "FreePool of an unknown block";
        return EFI_INVALID_PARAMETER;
    }
    fw->pools.erase(it);
    free(p);
    fw->map_key++;
    return EFI_SUCCESS;
}

static void copy_mem(void *dst, const void *src, unsigned long n) { memmove(dst, src, n); }
static void set_mem(void *dst, unsigned long n, u8 v) { memset(dst, v, n); }

// --- tables ------------------------------------------------------------------

static void publish_tables()
{
    // Has to run again after each change to fw->tables: growth may move the vector's storage, and
    // the system table holds a raw pointer and a count.
    systab.nr_tables = fw->tables.size();
    systab.tables = (u64)(uintptr_t)fw->tables.data();
}

static efi_status_t install_configuration_table(const efi_guid_t *guid, void *table)
{
    // Only installs are made to fail; removal, which passes a null table, still works.
    if (fw->fail_install && table)
        return EFI_OUT_OF_RESOURCES;
    // A known GUID is replaced in place, or erased when the table is null, so a GUID installed
    // through here never appears twice.
    for (size_t i = 0; i < fw->tables.size(); i++)
        if (efi_guidcmp_eq(fw->tables[i].guid, *guid)) {
            if (table)
                fw->tables[i].table = (u64)(uintptr_t)table;
            else
                fw->tables.erase(fw->tables.begin() + i);
            publish_tables();
            return EFI_SUCCESS;
        }
    if (!table)
        return EFI_NOT_FOUND;
    fw->tables.push_back({*guid, (u64)(uintptr_t)table});
    publish_tables();
    return EFI_SUCCESS;
}

const void *config_table(const efi_guid_t &guid)
{
    for (auto &t : fw->tables)
        if (efi_guidcmp_eq(t.guid, guid))
            return (const void *)(uintptr_t)t.table;
    return nullptr;
}

// --- protocols ---------------------------------------------------------------

static efi_status_t get_rng(efi_rng_protocol_t *, const efi_guid_t *, unsigned long size, u8 *out)
{
    if (fw->rng_status != EFI_SUCCESS)
        return fw->rng_status;
    // The word repeats with its lowest byte first: 0x11223344 gives 44 33 22 11 44 and so on.
    for (unsigned long i = 0; i < size; i++)
        out[i] = (u8)(fw->rng_value >> (8 * (i % 4)));
    return EFI_SUCCESS;
}

static efi_status_t hash_log_extend_event(efi_tcg2_protocol_t *, u64, efi_physical_addr_t, u64 len, void *ev)
{
    // Nothing is hashed. The id lies behind the 4-byte size and the 14-byte packed header, and
    // memcpy is used because offset 18 is not aligned for a u32.
    u32 id;
    memcpy(&id, (u8 *)ev + 18, 4);
    fw->measured.push_back({len, id});
    return EFI_SUCCESS;
}

static efi_status_t get_event_log(efi_tcg2_protocol_t *, u32 format, efi_physical_addr_t *location,
                                  efi_physical_addr_t *last, efi_bool_t *truncated)
{
    // Only the configured log format is answered, so a caller that tries several formats sees the
    // others rejected. A negative tpm_last reports the last entry as 0, meaning an empty log.
    if (format != fw->tpm_format)
        return EFI_INVALID_PARAMETER;
    *location = (u64)(uintptr_t)fw->tpm_log.data();
    *last = fw->tpm_last < 0 ? 0 : *location + fw->tpm_last;
    *truncated = 0;
    return EFI_SUCCESS;
}

static efi_status_t locate_protocol(const efi_guid_t *guid, void *, void **out)
{
    if (guid_is(guid, EFI_RNG_PROTOCOL_GUID) && fw->have_rng) {
        *out = &rng;
        return EFI_SUCCESS;
    }
    if (guid_is(guid, EFI_TCG2_PROTOCOL_GUID) && fw->have_tcg2) {
        *out = &tcg2;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

static efi_status_t locate_handle(int, const efi_guid_t *, void *, unsigned long *, efi_handle_t *)
{
    return EFI_NOT_FOUND;
}

static const efi_guid_t initrd_guid = OVREL_EFI_INITRD_MEDIA_GUID;

// Matches a single 20-byte node, a 4-byte header followed by the 16-byte GUID. On success the
// caller's path is moved past that node, and this remainder is what load_file expects to receive.
static efi_status_t locate_device_path(const efi_guid_t *guid, efi_device_path_t **path, efi_handle_t *h)
{
    if (!fw->have_lf2 || !guid_is(guid, EFI_LOAD_FILE2_PROTOCOL_GUID))
        return EFI_NOT_FOUND;
    efi_device_path_t *p = *path;
    efi_guid_t g;
    memcpy(&g, (u8 *)p + 4, sizeof(g));
    if (p->type != 4 || p->sub_type != 3 || p->length != 20 || !efi_guidcmp_eq(g, initrd_guid))
        return EFI_NOT_FOUND;
    *path = (efi_device_path_t *)((u8 *)p + 20);
    *h = &lf2_handle_obj;
    return EFI_SUCCESS;
}

static efi_status_t load_file(efi_load_file2_protocol_t *, efi_device_path_t *path, efi_bool_t, unsigned long *size,
                              void *buffer)
{
    EXPECT_EQ(path->type, 0x7f);
    // Supports the usual two calls: the first, without a buffer, learns the size, and the second
    // loads.
    if (!buffer || *size < fw->lf2_size) {
        *size = fw->lf2_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    // The copy stops at the shorter of the two lengths while the full lf2_size is still reported,
    // so a test can announce a large RAM disk without supplying its bytes.
    memcpy(buffer, fw->lf2_data.data(), std::min<size_t>(fw->lf2_data.size(), fw->lf2_size));
    *size = fw->lf2_size;
    return EFI_SUCCESS;
}

// An open file of the volume; the protocol record comes first.
struct open_file {
    // Must stay the first member: callers hold a pointer to it, and the file functions cast that
    // pointer back to open_file.
    efi_file_protocol_t proto;
    file *f;
    size_t pos;
};

static efi_status_t file_close(efi_file_protocol_t *p)
{
    // Pairs with the increments in file_open and open_volume; the handle's memory is gone after
    // this call.
    fw->open_handles--;
    delete (open_file *)p;
    return EFI_SUCCESS;
}

static efi_status_t file_read(efi_file_protocol_t *p, unsigned long *size, void *buf)
{
    open_file *of = (open_file *)p;
    if (of->f->read_status != EFI_SUCCESS)
        return of->f->read_status;
    // Reads are cut at the end of the data, where they succeed with zero bytes. A 10-byte file
    // read 4 bytes at a time gives 4, 4, 2, 0.
    size_t n = std::min<size_t>(*size, of->f->data.size() - of->pos);
    if (n)
        memcpy(buf, of->f->data.data() + of->pos, n);
    of->pos += n;
    *size = n;
    return EFI_SUCCESS;
}

static efi_status_t file_get_info(efi_file_protocol_t *p, const efi_guid_t *type, unsigned long *size, void *buf)
{
    EXPECT_TRUE(guid_is(type, EFI_FILE_INFO_ID));
    if (*size < 80) {
        *size = 80;
        return EFI_BUFFER_TOO_SMALL;
    }
    file *f = ((open_file *)p)->f;
    // A claimed size of zero means none was set. A claim larger than the data lets a test make
    // reads end earlier than the information promised.
    u64 fsize = f->claimed_size ? f->claimed_size : f->data.size();
    // Of the 80 bytes only the file size, at offset 8, is filled in; the rest reads as zero.
    memset(buf, 0, 80);
    memcpy((u8 *)buf + 8, &fsize, 8);
    return EFI_SUCCESS;
}

static efi_status_t file_open(efi_file_protocol_t *, efi_file_protocol_t **out, const efi_char16_t *name, u64 mode,
                              u64)
{
    EXPECT_EQ(mode, EFI_FILE_MODE_READ);
    std::u16string n;
    for (; *name; name++)
        n.push_back(*name);
    // The directory handle is ignored and the whole name is the key, so an entry in fw->files must
    // be spelled exactly as the stub passes it, separators included.
    auto it = fw->files.find(n);
    if (it == fw->files.end())
        return EFI_NOT_FOUND;
    open_file *of = new open_file{};
    of->proto.open = file_open;
    of->proto.close = file_close;
    of->proto.read = file_read;
    of->proto.get_info = file_get_info;
    // Points into the map's own element; std::map does not move elements on insertion, so it holds
    // until that file is erased.
    of->f = &it->second;
    fw->open_handles++;
    *out = &of->proto;
    return EFI_SUCCESS;
}

static efi_status_t open_volume(efi_simple_file_system_protocol_t *, efi_file_protocol_t **root)
{
    // The root gets only open and close and has no file behind it. It counts as an open handle
    // too, so the caller must close it as well.
    open_file *of = new open_file{};
    of->proto.open = file_open;
    of->proto.close = file_close;
    fw->open_handles++;
    *root = &of->proto;
    return EFI_SUCCESS;
}

static efi_status_t handle_protocol(efi_handle_t h, const efi_guid_t *guid, void **out)
{
    if (h == &image_handle_obj && guid_is(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
        *out = &fw->image;
        return EFI_SUCCESS;
    }
    // The answer is the status alone; *out is left untouched.
    if (h == &image_handle_obj && guid_is(guid, OVREL_EFI_LOADED_IMAGE_FIXED_GUID))
        return fw->placement_fixed ? EFI_SUCCESS : EFI_UNSUPPORTED;
    if (h == &device_handle_obj && guid_is(guid, EFI_FILE_SYSTEM_GUID) && fw->have_fs) {
        *out = &fs;
        return EFI_SUCCESS;
    }
    if (h == &lf2_handle_obj && guid_is(guid, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
        *out = &lf2;
        return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
}

static efi_status_t exit_boot_services(efi_handle_t, unsigned long key)
{
    // Simulates a map that changed just before the exit. The key moves on as well, so retrying
    // with the old one fails too and the caller must fetch the map again.
    if (fw->stale_key_once) {
        fw->stale_key_once = false;
        fw->map_key++;
        return EFI_INVALID_PARAMETER;
    }
    // If the key was 5 when the map was read and a pool allocation made it 6, leaving with 5 is
    // refused.
    if (key != fw->map_key)
        return EFI_INVALID_PARAMETER;
    fw->exited = true;
    return EFI_SUCCESS;
}

// --- runtime services and console --------------------------------------------

static std::u16string name_of(const efi_char16_t *name)
{
    std::u16string n;
    for (; *name; name++)
        n.push_back(*name);
    return n;
}

static efi_status_t get_variable(const efi_char16_t *name, const efi_guid_t *, u32 *attr, unsigned long *size,
                                 void *data)
{
    // The vendor GUID is ignored: variables are told apart by name alone.
    auto it = fw->vars.find(name_of(name));
    if (it == fw->vars.end())
        return EFI_NOT_FOUND;
    if (attr)
        *attr = 7;
    if (*size < it->second.size() || !data) {
        *size = it->second.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(data, it->second.data(), it->second.size());
    *size = it->second.size();
    return EFI_SUCCESS;
}

static efi_status_t set_variable(const efi_char16_t *name, const efi_guid_t *, u32, unsigned long size,
                                 const void *data)
{
    // Replaces the whole value; attributes are not kept.
    fw->vars[name_of(name)] = std::vector<u8>((const u8 *)data, (const u8 *)data + size);
    return EFI_SUCCESS;
}

static efi_status_t set_virtual_address_map(unsigned long, unsigned long, u32, efi_memory_desc_t *)
{
    // The map is not applied; tests can only see how often the call was made.
    fw->vamap_calls++;
    return EFI_SUCCESS;
}

static efi_status_t output_string(efi_simple_text_output_t *, const efi_char16_t *s)
{
    for (; *s; s++) {
        u32 c = *s;
        // Joins a surrogate pair: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        // Looking at s[1] stays within the string, since s[0] is not the terminator. A lone
        // surrogate falls through to the three-byte form.
        if (c >= 0xd800 && c <= 0xdbff && s[1] >= 0xdc00 && s[1] <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (s[1] - 0xdc00);
            s++;
        }
        // Dropping carriage returns turns the console's "\r\n" into the "\n" that tests compare
        // with.
        if (c == '\r')
            continue;
        std::string &o = fw->console;
        if (c < 0x80) {
            o += (char)c;
        } else if (c < 0x800) {
            // For example, U+00E9 becomes c3 a9.
            o += (char)(0xc0 | c >> 6);
            o += (char)(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            o += (char)(0xe0 | c >> 12);
            o += (char)(0x80 | ((c >> 6) & 0x3f));
            o += (char)(0x80 | (c & 0x3f));
        } else {
            // For example, U+1F600 becomes f0 9f 98 80.
            o += (char)(0xf0 | c >> 18);
            o += (char)(0x80 | ((c >> 12) & 0x3f));
            o += (char)(0x80 | ((c >> 6) & 0x3f));
            o += (char)(0x80 | (c & 0x3f));
        }
    }
    return EFI_SUCCESS;
}

std::string take_console()
{
    std::string s;
    // The swap also empties the console, so the next call returns only text written since.
    s.swap(fw->console);
    return s;
}

// --- set-up ------------------------------------------------------------------

void set_options(const std::u16string &text, bool terminate)
{
    // a new vector each time, exactly as large, so that overreads show
    std::vector<efi_char16_t> v(text.begin(), text.end());
    if (terminate)
        v.push_back(0);
    fw->options = std::vector<efi_char16_t>(v.begin(), v.end());
    // Empty text without a terminator is passed as a null pointer with size 0.
    fw->image.load_options = fw->options.empty() ? nullptr : fw->options.data();
    // The size is in bytes, not units: "ab" with its terminator is 3 units and 6 bytes.
    fw->image.load_options_size = (u32)(fw->options.size() * 2);
}

// Allows sizes that are no whole number of units: 5 bytes are stored in 3 units, with 5 as the
// reported size.
void set_options_bytes(const std::vector<u8> &raw)
{
    // the units hold the bytes; the size tells how many are valid
    fw->options = std::vector<efi_char16_t>((raw.size() + 1) / 2, 0);
    memcpy(fw->options.data(), raw.data(), raw.size());
    fw->image.load_options = fw->options.data();
    fw->image.load_options_size = (u32)raw.size();
}

void start(size_t arena_bytes)
{
    fw = new firmware;
    // The extra 2 MB cover what rounding the base up can cost, so arena_bytes still fit behind the
    // aligned base.
    arena_map_len = arena_bytes + STUB_SZ_2M;
    arena_map = mmap(nullptr, arena_map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    ASSERT_NE(arena_map, MAP_FAILED);
    fw->arena_base = STUB_ROUND_UP((u64)(uintptr_t)arena_map, STUB_SZ_2M);
    fw->page_state.assign(arena_bytes / PAGE, 0);

    // Clearing first leaves each service that is not set below as a null pointer.
    bs = {};
    bs.allocate_pages = allocate_pages;
    bs.free_pages = free_pages;
    bs.get_memory_map = get_memory_map;
    bs.allocate_pool = allocate_pool;
    bs.free_pool = free_pool;
    bs.handle_protocol = handle_protocol;
    bs.locate_handle = locate_handle;
    bs.locate_device_path = locate_device_path;
    bs.install_configuration_table = install_configuration_table;
    bs.exit_boot_services = exit_boot_services;
    bs.locate_protocol = locate_protocol;
    bs.copy_mem = copy_mem;
    bs.set_mem = set_mem;
    rt = {};
    rt.get_variable = get_variable;
    rt.set_variable = set_variable;
    rt.set_virtual_address_map = set_virtual_address_map;
    con_out = {};
    con_out.output_string = output_string;
    rng.get_rng = get_rng;
    tcg2 = {};
    tcg2.hash_log_extend_event = hash_log_extend_event;
    tcg2.get_event_log = get_event_log;
    lf2.load_file = load_file;
    fs = {};
    fs.open_volume = open_volume;

    systab = {};
    systab.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    systab.boottime = &bs;
    systab.runtime = &rt;
    systab.con_out = &con_out;
    // Must follow the clearing of systab, which wipes the table pointer and count.
    publish_tables();
    stub_systab = &systab;

    fw->image.device_handle = &device_handle_obj;

    // These are globals of the stub that outlive a test, so what one test parsed would leak into
    // the next.
    stub_nokaslr = stub_noinitrd = stub_novamap = stub_nosoftreserve = stub_disable_pci_dma = stub_nochunk =
        stub_flat_vamap = false;
    stub_loglevel = 7;
    stub_gop_req = {};
    screen_info = {};

    // an image of 1 MB of initialised data and 3 MB in memory, loaded at
    // 4 MB into the arena by the firmware
    image_size = 1 << 20;
    image_memsize = 3 << 20;
    image_start = fw->arena_base + (4 << 20);
    // Marks 768 pages from page 1024 on, so the arena needs at least 7 MB or the assertion in
    // reserve() fails. The map key stays at its first value.
    reserve(image_start, image_memsize / PAGE, EFI_LOADER_CODE);
    fw->image.image_base = (void *)(uintptr_t)image_start;
    // The loaded-image record carries the size in memory, not the smaller size of the initialised
    // data.
    fw->image.image_size = image_memsize;
}

void stop()
{
    // Pool blocks still held are released without a complaint; a test that cares about leaks has
    // to look at fw->pools before this.
    for (auto &p : fw->pools)
        free(p.first);
    munmap(arena_map, arena_map_len);
    delete fw;
    fw = nullptr;
    stub_systab = nullptr;
}

efi_handle_t image_handle() { return &image_handle_obj; }

} // namespace fakefw

// What the link gives the image, and the jump to the kernel, for the host.
unsigned long stub_image_start(void) { return fakefw::image_start; }
unsigned long stub_kernel_size(void) { return fakefw::image_size; }
unsigned long stub_kernel_memsize(void) { return fakefw::image_memsize; }

void stub_enter_kernel(unsigned long image_addr, unsigned long fdt_addr, unsigned long fdt_size)
{
    // The real jump does not return, and throwing keeps that true here: control leaves the stub at
    // this point, and a test catches the arguments.
    throw fakefw::entered_kernel{image_addr, fdt_addr, fdt_size};
}
