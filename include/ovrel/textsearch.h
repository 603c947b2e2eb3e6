#pragma once
// Registry of named text-search algorithms. A user prepares a configuration
// for a pattern with a chosen algorithm, runs it over contiguous data or
// over blocks fetched through a callback, and destroys it. The registry
// matches names, loads algorithm modules on demand and pins them.
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/module.h>

struct text_search_config;

// Flags of textsearch_prepare.
#define TS_AUTOLOAD 1 // load the algorithm's module when it is missing

// Scratch state of one search; a contiguous search keeps its data here.
struct text_search_state {
    unsigned int offset; // where the search continues
    alignas(8) char cb[48]; // room for the block callback
};

// One algorithm, registered by the module that implements it.
struct text_search_ops {
    const char *name;
    text_search_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
    unsigned int (*find)(text_search_config *conf, text_search_state *state);
    void (*destroy)(text_search_config *conf); // optional
    void *(*get_pattern)(text_search_config *conf);
    unsigned int (*get_pattern_len)(text_search_config *conf);
    struct module *owner;
    list_head list;
};

// A prepared search, allocated by the algorithm's init with its private
// data behind it.
struct text_search_config {
    text_search_ops *ops;
    int flags;
    // Next block of data from `consumed` on: answers its length (0 at the end).
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, text_search_config *conf,
                                   text_search_state *state);
    void (*finish)(text_search_config *conf, text_search_state *state); // optional
};

[[nodiscard]] int textsearch_register(text_search_ops *ops);
int textsearch_unregister(text_search_ops *ops);
text_search_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                              int flags);
void textsearch_destroy(text_search_config *conf);
unsigned int textsearch_find_continuous(text_search_config *conf, text_search_state *state, const void *data,
                                        unsigned int len);

// Continues a search after the last match.
static inline unsigned int textsearch_next(text_search_config *conf, text_search_state *state)
{
    unsigned int ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}
// Starts a block-wise search from the beginning.
static inline unsigned int textsearch_find(text_search_config *conf, text_search_state *state)
{
    state->offset = 0;
    return textsearch_next(conf, state);
}
static inline void *textsearch_get_pattern(text_search_config *conf) { return conf->ops->get_pattern(conf); }
static inline unsigned int textsearch_get_pattern_len(text_search_config *conf)
{
    return conf->ops->get_pattern_len(conf);
}
// The algorithm's private data behind the configuration.
static inline void *text_search_config_priv(text_search_config *conf)
{
    return (u8 *)conf + sizeof(text_search_config);
}
