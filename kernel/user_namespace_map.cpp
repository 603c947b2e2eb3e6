// Id maps of user namespaces: parsing the text written to a map file,
// sorting large maps, and translating ids in both directions. Portable: no
// task or namespace state is touched here.
#include <ovrel/user_namespace.h>
#include <ovrel/slab.h>
#include <ovrel/sort.h>
#include <ovrel/bsearch.h>
#include <ovrel/sprintf.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>

// Turns lines of three numbers into an extent table and answers id lookups from it. A map moves
// through three steps: uid_gid_map_parse fills it, uid_gid_map_sort prepares it for searching,
// then the map_id functions read it. The value of nr_extents decides the layout everywhere: up to
// UID_GID_MAP_MAX_BASE_EXTENTS the extents sit inline and are scanned in order, above that they
// sit in two heap arrays, forward ordered by first and reverse by lower_first. Parsing refuses
// wrapping and overlapping ranges, and the lookups rely on that.
static bool map_isspace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// ---- lookup ----

// A key range [id, id + count - 1] and whether it is searched by `first`
// (down) or by `lower_first` (up).
struct idmap_key {
    bool map_up;
    u32 id;
    u32 count;
};

// 0 when the whole key range lies inside the extent, -1 when it starts or
// ends below the extent's first id, else 1.
static int cmp_map_id(const void *k, const void *e)
{
    // The same comparison serves both arrays, so map_up must agree with the array passed to
    // bsearch: false with forward, true with reverse. A key that straddles two extents matches
    // neither: with extents 0-9 and 10-19, id 8 and count 4 end at 11, which gives 1 for the first
    // extent and -1 for the second.
    const idmap_key *key = (const idmap_key *)k;
    const uid_gid_extent *el = (const uid_gid_extent *)e;
    u32 first = key->map_up ? el->lower_first : el->first;
    u32 last = first + el->count - 1;
    u32 id2 = key->id + key->count - 1;
    if (key->id >= first && key->id <= last && id2 >= first && id2 <= last)
        return 0;
    if (key->id < first || id2 < first)
        return -1;
    return 1;
}

// Needs forward sorted by first, so a large map must have been through uid_gid_map_sort before
// this runs.
static const uid_gid_extent *map_id_range_down_max(u32 extents, const uid_gid_map *map, u32 id, u32 count)
{
    idmap_key key = {.map_up = false, .id = id, .count = count};
    return (const uid_gid_extent *)bsearch(&key, map->forward, extents, sizeof(uid_gid_extent), cmp_map_id);
}

static const uid_gid_extent *map_id_range_down_base(u32 extents, const uid_gid_map *map, u32 id, u32 count)
{
    u32 id2 = id + count - 1;
    for (u32 idx = 0; idx < extents; idx++) {
        u32 first = map->extent[idx].first;
        u32 last = first + map->extent[idx].count - 1;
        if (id >= first && id <= last && id2 >= first && id2 <= last)
            return &map->extent[idx];
    }
    return nullptr;
}

// Translates the first id of a range and returns (u32)-1 unless one single extent holds the whole
// range. With first 0, lower_first 100000 and count 65536, id 1000 becomes 101000. The result
// can't be confused with a mapped id, because parsing keeps (u32)-1 out of both sides of an
// extent.
u32 map_id_range_down(const uid_gid_map *map, u32 id, u32 count)
{
    // the extents are complete before nr_extents is published
    u32 extents = smp_load_acquire(&map->nr_extents);
    const uid_gid_extent *e = extents <= UID_GID_MAP_MAX_BASE_EXTENTS
                                  ? map_id_range_down_base(extents, map, id, count)
                                  : map_id_range_down_max(extents, map, id, count);
    if (!e)
        return (u32)-1;
    return (id - e->first) + e->lower_first;
}

u32 map_id_down(const uid_gid_map *map, u32 id) { return map_id_range_down(map, id, 1); }

u32 map_id_up(const uid_gid_map *map, u32 id)
{
    // Read once into a local, so the choice of layout and the search bound come from the same
    // value.
    u32 extents = smp_load_acquire(&map->nr_extents);
    const uid_gid_extent *e = nullptr;
    if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        for (u32 idx = 0; idx < extents; idx++) {
            u32 first = map->extent[idx].lower_first;
            u32 last = first + map->extent[idx].count - 1;
            if (id >= first && id <= last) {
                e = &map->extent[idx];
                break;
            }
        }
    } else {
        // Only uid_gid_map_sort builds reverse; it is still null after parsing alone.
        idmap_key key = {.map_up = true, .id = id, .count = 1};
        e = (const uid_gid_extent *)bsearch(&key, map->reverse, extents, sizeof(uid_gid_extent), cmp_map_id);
    }
    if (!e)
        return (u32)-1;
    return (id - e->lower_first) + e->first;
}

const uid_gid_extent *uid_gid_map_extent(const uid_gid_map *map, u32 i)
{
    // The index is not checked against nr_extents. For a large map the order is that of the text
    // until uid_gid_map_sort runs, and ascending by first afterwards.
    return map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[i] : &map->forward[i];
}

int uid_gid_map_format(char *buf, size_t size, const uid_gid_extent *e, u32 lower)
{
    // The outside id is a parameter, so a caller may print a value other than e->lower_first. Ten
    // columns hold the largest u32, 4294967295, so a line is 33 characters and needs a buffer of
    // 34 bytes. As with snprintf, the result is the full length even if the buffer was too short.
    return snprintf(buf, size, "%10u %10u %10u\n", e->first, lower, e->count);
}

// ---- parsing ----

// Whether the extent's inside range or its outside range overlaps one of
// the map's extents.
static bool mappings_overlap(const uid_gid_map *map, const uid_gid_extent *extent)
{
    // The inclusive ends can't wrap here, because the parser checks a candidate for wrapping
    // before it calls this and stored extents passed the same check. Touching ranges are allowed:
    // against a stored 0-9, a new 10-14 fails the test 9 >= 10.
    u32 first = extent->first, last = first + extent->count - 1;
    u32 lfirst = extent->lower_first, llast = lfirst + extent->count - 1;
    for (u32 idx = 0; idx < map->nr_extents; idx++) {
        const uid_gid_extent *prev = uid_gid_map_extent(map, idx);
        u32 pfirst = prev->first, plast = pfirst + prev->count - 1;
        if (pfirst <= last && plast >= first)
            return true;
        u32 plfirst = prev->lower_first, pllast = plfirst + prev->count - 1;
        if (plfirst <= llast && pllast >= lfirst)
            return true;
    }
    return false;
}

// Appends an extent; the sixth moves the inline extents into an array of
// the largest size.
static int insert_extent(uid_gid_map *map, const uid_gid_extent *extent)
{
    if (map->nr_extents == UID_GID_MAP_MAX_BASE_EXTENTS) {
        uid_gid_extent *forward =
            (uid_gid_extent *)kmalloc_array(UID_GID_MAP_MAX_EXTENTS, sizeof(uid_gid_extent), GFP_KERNEL);
        if (!forward)
            return -ENOMEM;
        // The inline extents are copied out before either pointer is stored. If the allocation
        // fails, nr_extents has not moved, so uid_gid_map_free still treats the map as inline and
        // frees nothing.
        memcpy(forward, map->extent, map->nr_extents * sizeof(map->extent[0]));
        map->forward = forward;
        map->reverse = nullptr;
    }
    uid_gid_extent *dest = map->nr_extents < UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[map->nr_extents]
                                                                          : &map->forward[map->nr_extents];
    *dest = *extent;
    // Raised last: from the sixth extent on, this is what makes the other functions look at
    // forward instead of the inline array.
    map->nr_extents++;
    return 0;
}

// Reads an unsigned decimal of at least one digit that fits 32 bits.
static bool parse_u32(const char *&p, const char *end, u32 *out)
{
    u64 v = 0;
    const char *start = p;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (u64)(*p - '0');
        // Checked after each digit, so v is at most 4294967295 before the next step and
        // 42949672959 after it, far inside 64 bits.
        if (v > 0xffffffffULL)
            return false;
        p++;
    }
    *out = (u32)v;
    // Without a digit this is false, which also rejects signs and empty fields.
    return p != start;
}

static void skip_spaces(const char *&p, const char *end)
{
    while (p < end && map_isspace(*p))
        p++;
}

// One line "first lower_first count" with white space between the numbers.
static bool parse_line(const char *p, const char *end, uid_gid_extent *e)
{
    skip_spaces(p, end);
    if (!parse_u32(p, end, &e->first) || p == end || !map_isspace(*p))
        return false;
    skip_spaces(p, end);
    if (!parse_u32(p, end, &e->lower_first) || p == end || !map_isspace(*p))
        return false;
    skip_spaces(p, end);
    // Unlike the first two numbers, the count may end exactly at the end of the line. Anything but
    // white space after it, such as a fourth number, fails the last test.
    if (!parse_u32(p, end, &e->count) || (p != end && !map_isspace(*p)))
        return false;
    skip_spaces(p, end);
    return p == end;
}

void uid_gid_map_free(uid_gid_map *map)
{
    // The heap pointers are looked at only when the count says they are in use. No lock is taken,
    // so the caller must make sure that no lookup is still running on the map.
    if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(map->forward);
        kfree(map->reverse);
    }
    memset(map, 0, sizeof(*map));
}

// On failure the map is left zeroed and owns nothing. It is cleared at the start without freeing,
// so pass one that holds no arrays. Empty text and blank lines give -EINVAL.
int uid_gid_map_parse(const char *text, size_t len, uid_gid_map *map)
{
    int ret = -EINVAL;
    const char *pos = text, *end = text + len;
    memset(map, 0, sizeof(*map));
    while (pos < end) {
        const char *nl = (const char *)memchr(pos, '\n', end - pos);
        const char *line_end = nl ? nl : end;
        uid_gid_extent e;
        if (!parse_line(pos, line_end, &e))
            goto fail;
        if (e.first == (u32)-1 || e.lower_first == (u32)-1)
            goto fail;
        // a count of 0, or a range that wraps around
        if (e.first + e.count <= e.first || e.lower_first + e.count <= e.lower_first)
            goto fail;
        if (mappings_overlap(map, &e))
            goto fail;
        if (map->nr_extents == UID_GID_MAP_MAX_EXTENTS)
            goto fail;
        ret = insert_extent(map, &e);
        if (ret < 0)
            goto fail;
        // Restores the default error, since insert_extent has just set ret to 0 and the checks on
        // the next line jump to fail without setting it.
        ret = -EINVAL;
        // a final newline is allowed
        pos = nl ? nl + 1 : end;
    }
    if (map->nr_extents == 0)
        goto fail;
    return 0;
fail:
    uid_gid_map_free(map);
    return ret;
}

static int cmp_extents_forward(const void *a, const void *b)
{
    const uid_gid_extent *e1 = (const uid_gid_extent *)a, *e2 = (const uid_gid_extent *)b;
    // Compared rather than subtracted, because a u32 difference loses its sign: 0 - 4294967290
    // gives 6, which would put 0 after the larger id.
    return e1->first < e2->first ? -1 : e1->first > e2->first ? 1 : 0;
}

static int cmp_extents_reverse(const void *a, const void *b)
{
    const uid_gid_extent *e1 = (const uid_gid_extent *)a, *e2 = (const uid_gid_extent *)b;
    return e1->lower_first < e2->lower_first ? -1 : e1->lower_first > e2->lower_first ? 1 : 0;
}

// Must follow parsing and precede lookups in a large map. On -ENOMEM forward stays sorted and
// owned by the map, so the caller still has to call uid_gid_map_free.
int uid_gid_map_sort(uid_gid_map *map)
{
    if (map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS)
        return 0;
    sort(map->forward, map->nr_extents, sizeof(uid_gid_extent), cmp_extents_forward, nullptr);
    kfree(map->reverse);
    map->reverse = (uid_gid_extent *)kmemdup(map->forward, map->nr_extents * sizeof(uid_gid_extent), GFP_KERNEL);
    if (!map->reverse)
        return -ENOMEM;
    sort(map->reverse, map->nr_extents, sizeof(uid_gid_extent), cmp_extents_reverse, nullptr);
    return 0;
}
