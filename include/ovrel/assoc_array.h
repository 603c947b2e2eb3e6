#pragma once
// Associative array: variable-length index keys mapped to objects in a tree
// of 16-way nodes, with shortcuts over runs of levels where all keys below
// agree. Readers (find, iterate) need only RCU; one writer at a time, holding
// the owner's lock from preparing an edit until applying or cancelling it.
#include <ovrel/types.h>
#include <ovrel/rcupdate.h>

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 64
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 6

// A tagged word: bit 0 clear is an owner object (a leaf), 01 a node, 11 a
// shortcut. Never dereferenced as such.
struct assoc_array_ptr;

// The owner's record.
struct assoc_array {
    assoc_array_ptr *root;    // tagged, or NULL when empty
    unsigned long leaf_count; // objects in the array
};

// Key access supplied by the owner. Chunks are 64 bits of the key: the
// chunk asked for with `level` covers bits (level & ~63) .. + 63.
struct assoc_array_key_ops {
    unsigned long (*key_chunk_of_index)(const void *index_key, int level);
    unsigned long (*key_chunk_of_object)(const void *object, int level);
    bool (*object_matches)(const void *object, const void *index_key);
    // Lowest key bit at which the object's key differs from index_key.
    int (*first_difference)(const void *object, const void *index_key);
    void (*release_object)(void *object);
};

struct assoc_node {
    assoc_array_ptr *back_link; // parent node or shortcut, NULL at the root
    u8 parent_slot;             // slot in a parent node; 0 under a shortcut
    assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long leaves_below;
};

struct assoc_shortcut {
    assoc_array_ptr *back_link;
    int parent_slot;
    int skip_to_level;       // level at which next_node continues
    assoc_array_ptr *next_node;
    unsigned long key_prefix[]; // key bits 0 .. skip_to_level - 1, rest zero
};

// A prepared change: everything it needs is allocated, so applying it
// cannot fail. Fields are filled by the preparing functions only.
struct assoc_array_edit {
    rcu_head rcu;
    assoc_array *array;
    const assoc_array_key_ops *ops;
    const assoc_array_key_ops *ops_for_excised_subtree;
    assoc_array_ptr *leaf;
    assoc_array_ptr **leaf_p;
    assoc_array_ptr *dead_leaf;
    assoc_array_ptr *new_meta[3];
    assoc_array_ptr *excised_meta[2];
    assoc_array_ptr *excised_subtree;
    assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr *set_backpointers_to;
    assoc_node *adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr **ptr;
        assoc_array_ptr *to;
    } set[2];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline void assoc_array_init(assoc_array *array)
{
    array->root = nullptr;
    array->leaf_count = 0;
}

void *assoc_array_find(const assoc_array *array, const assoc_array_key_ops *ops, const void *index_key);
int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);
// Edits come back as an edit, NULL (nothing to do: delete, clear) or an
// error pointer (-12). Apply or cancel every edit.
[[nodiscard]] assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_key_ops *ops,
                                                   const void *index_key, void *object);
void assoc_array_insert_set_object(assoc_array_edit *edit, void *object);
[[nodiscard]] assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_key_ops *ops,
                                                   const void *index_key);
[[nodiscard]] assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_key_ops *ops);
void assoc_array_apply_edit(assoc_array_edit *edit);
void assoc_array_cancel_edit(assoc_array_edit *edit);
void assoc_array_destroy(assoc_array *array, const assoc_array_key_ops *ops);
// Keeps the objects for which keep() is true; keep must take an extra hold
// on each kept object, since the old tree releases all of them later.
[[nodiscard]] int assoc_array_gc(assoc_array *array, const assoc_array_key_ops *ops,
                                 bool (*keep)(void *object, void *data), void *data);
