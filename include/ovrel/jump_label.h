#pragma once
// Static keys: a branch whose direction is switched rarely and read on fast
// paths. Until code patching switches them, a key is a word that the fast
// path reads; the patching code provides static_key_enable/disable.
#include <ovrel/atomic.h>

struct static_key {
    atomic_t enabled;
};
struct static_key_true {
    static_key key;
};
struct static_key_false {
    static_key key;
};

#define STATIC_KEY_INIT_TRUE { ATOMIC_INIT(1) }
#define STATIC_KEY_INIT_FALSE { ATOMIC_INIT(0) }
#define DEFINE_STATIC_KEY_TRUE(name) static_key_true name = { STATIC_KEY_INIT_TRUE }
#define DEFINE_STATIC_KEY_FALSE(name) static_key_false name = { STATIC_KEY_INIT_FALSE }

static inline bool static_key_enabled(const static_key *key) { return atomic_read(&key->enabled) > 0; }
void static_key_enable(static_key *key);
void static_key_disable(static_key *key);

#define static_branch_likely(x) likely(static_key_enabled(&(x)->key))
#define static_branch_unlikely(x) unlikely(static_key_enabled(&(x)->key))
