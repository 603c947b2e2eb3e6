#pragma once
// The algorithm registry: implementation records, placeholders, transforms,
// templates with their instances and spawns, the front-end record of each
// kind of algorithm, and the helpers shared by implementations (request
// queue, counter increment, template parameters).
#include <ovrel/completion.h>
#include <ovrel/compiler.h>
#include <ovrel/err.h>
#include <ovrel/list.h>
#include <ovrel/notifier.h>
#include <ovrel/refcount.h>
#include <ovrel/rwsem.h>
#include <ovrel/types.h>
#include <ovrel/workqueue.h>

struct module;
struct seq_file;
struct crypto_tfm;
struct crypto_type;
struct crypto_instance;

// Type codes, bits 0-3 of the flags. The codes pair up under the mask 0xe:
// 14/15 (hashes) and 10/11 (compressors).
inline constexpr u32 ALGT_MASK = 0x0000000f;
inline constexpr u32 ALGT_CIPHER = 0x1;
inline constexpr u32 ALGT_COMPRESS = 0x2;
inline constexpr u32 ALGT_AEAD = 0x3;
inline constexpr u32 ALGT_SKCIPHER = 0x5;
inline constexpr u32 ALGT_KPP = 0x8;
inline constexpr u32 ALGT_ACOMPRESS = 0xa;
inline constexpr u32 ALGT_SCOMPRESS = 0xb;
inline constexpr u32 ALGT_RNG = 0xc;
inline constexpr u32 ALGT_AKCIPHER = 0xd;
inline constexpr u32 ALGT_SHASH = 0xe;
inline constexpr u32 ALGT_AHASH = 0xf;
inline constexpr u32 ALGT_HASH_MASK = 0xe;

inline constexpr u32 ALGF_LARVAL = 0x10;
inline constexpr u32 ALGF_DEAD = 0x20;
inline constexpr u32 ALGF_DYING = 0x40;
inline constexpr u32 ALGF_ASYNC = 0x80;
inline constexpr u32 ALGF_NEED_FALLBACK = 0x100;
inline constexpr u32 ALGF_TESTED = 0x400;
inline constexpr u32 ALGF_INSTANCE = 0x800;
inline constexpr u32 ALGF_INTERNAL = 0x2000;
inline constexpr u32 ALGF_OPTIONAL_KEY = 0x4000;
inline constexpr u32 ALGF_NOLOAD = 0x8000;
inline constexpr u32 ALGF_ALLOCATES_MEMORY = 0x10000;
inline constexpr u32 ALGF_FIPS_INTERNAL = 0x20000;
// Flags an instance takes over from the algorithms it is built on.
inline constexpr u32 ALGF_INHERITED = ALGF_ASYNC | ALGF_NEED_FALLBACK | ALGF_ALLOCATES_MEMORY;
static_assert(ALGF_INHERITED == 0x10180);

inline constexpr u32 TFMF_NEED_KEY = 0x1;
inline constexpr u32 TFMF_FORBID_WEAK_KEYS = 0x100;
inline constexpr u32 REQF_MAY_SLEEP = 0x200;
inline constexpr u32 REQF_MAY_BACKLOG = 0x400;

inline constexpr unsigned CRYPTO_MAX_ALG_NAME = 128;
// Transform contexts start on this boundary; an alignment mask adds only
// what exceeds it.
inline constexpr unsigned CRYPTO_MINALIGN = 128;

// Messages of crypto_chain.
enum : unsigned long {
    MSG_ALG_REQUEST = 0, // data: a request larval
    MSG_ALG_REGISTER = 1, // data: the new algorithm
    MSG_ALG_LOADED = 2, // data: the test larval
};

struct cipher_alg {
    u32 cia_min_keysize;
    u32 cia_max_keysize;
    int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
    int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
    int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

// One registered implementation. Kind-specific records embed it last.
struct crypto_alg {
    list_head alg_list;
    list_head alg_users;
    u32 alg_flags;
    u32 alg_blocksize;
    u32 alg_ctxsize;
    u32 alg_alignmask;
    s32 alg_priority;
    refcount_t alg_refcnt;
    char alg_name[CRYPTO_MAX_ALG_NAME];
    char alg_driver_name[CRYPTO_MAX_ALG_NAME];
    const crypto_type *alg_type;
    union {
        cipher_alg alg_cipher;
        compress_alg alg_compress;
    } alg_u;
    int (*alg_init)(crypto_tfm *tfm);
    void (*alg_exit)(crypto_tfm *tfm);
    void (*alg_destroy)(crypto_alg *alg);
    module *alg_module;
};

// A placeholder in the list: a name being built (request larval, empty
// driver name) or an algorithm under self-test (test larval).
struct crypto_larval {
    crypto_alg alg;
    crypto_alg *finished_alg; // the real algorithm, an error value, or null
    completion completion;
    u32 mask;
    bool test_started;
};

// One allocated transform; the implementation's context follows it, 128
// bytes from its start (the allocator, not the type, aligns the block).
struct crypto_tfm {
    refcount_t tfm_refcnt;
    u32 tfm_flags;
    int tfm_node;
    void (*tfm_exit)(crypto_tfm *tfm);
    crypto_alg *tfm_alg;
    u8 tfm_reserved[CRYPTO_MINALIGN - 32];
    u8 tfm_ctx[];
};
static_assert(sizeof(crypto_tfm) == 128);
static_assert(offsetof(crypto_tfm, tfm_ctx) == 128);

static inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->tfm_ctx; }
static inline u32 crypto_tfm_alg_type(const crypto_tfm *tfm) { return tfm->tfm_alg->alg_flags & ALGT_MASK; }

struct crypto_req_wait {
    completion completion;
    int err;
};

// The common head of asynchronous requests.
struct crypto_request_head {
    list_head req_list;
    void (*req_complete)(crypto_request_head *req, int err);
    void *req_data;
    crypto_tfm *req_tfm;
    u32 req_flags;
};

struct crypto_queue {
    list_head queue_list;
    list_head *backlog;
    u32 qlen;
    u32 max_qlen;
};

// Message buffer of the binary reports (appended to by a caller outside the
// image). put appends one attribute: 0, or -EMSGSIZE when it does not fit.
struct crypto_report_buf {
    int (*put)(crypto_report_buf *buf, u16 kind, const void *data, u32 len);
    void *priv;
};

// The front end of one kind of algorithm.
struct crypto_type {
    unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
    unsigned int (*extsize)(crypto_alg *alg);
    int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
    int (*init_tfm)(crypto_tfm *tfm);
    void (*show)(seq_file *m, crypto_alg *alg);
    int (*report)(crypto_report_buf *buf, crypto_alg *alg);
    void (*free)(crypto_instance *inst);
    u32 type;
    u32 type_mask_clear;
    u32 type_mask_set;
    u32 frontend_size;
};

// Binary report records: NUL-padded strings, host-order integers.
enum : u16 {
    CRYPTOCFGA_REPORT_HASH = 3,
    CRYPTOCFGA_REPORT_SKCIPHER = 4,
    CRYPTOCFGA_REPORT_AEAD = 5,
    CRYPTOCFGA_REPORT_SCOMP = 6,
    CRYPTOCFGA_REPORT_RNG = 7,
    CRYPTOCFGA_REPORT_AKCIPHER = 9,
    CRYPTOCFGA_REPORT_KPP = 10,
    CRYPTOCFGA_REPORT_ACOMP = 11,
};
struct crypto_report_hash {
    char type[64];
    u32 blocksize;
    u32 digestsize;
};
struct crypto_report_skcipher {
    char type[64];
    char geniv[64];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
struct crypto_report_aead {
    char type[64];
    char geniv[64];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
struct crypto_report_rng {
    char type[64];
    u32 seedsize;
};
// scomp, akcipher, kpp and acomp report only their type name.
struct crypto_report_name {
    char type[64];
};
static_assert(sizeof(crypto_report_hash) == 72 && offsetof(crypto_report_hash, digestsize) == 68);
static_assert(sizeof(crypto_report_skcipher) == 144 && offsetof(crypto_report_skcipher, ivsize) == 140);
static_assert(sizeof(crypto_report_aead) == 140 && offsetof(crypto_report_aead, ivsize) == 136);
static_assert(sizeof(crypto_report_rng) == 68 && offsetof(crypto_report_rng, seedsize) == 64);
static_assert(sizeof(crypto_report_name) == 64);

// Fills a report record's string field (truncating, NUL-padded) and appends
// the record to the buffer.
void crypto_report_strcpy(char (&field)[64], const char *s);
[[nodiscard]] static inline int crypto_report_put(crypto_report_buf *buf, u16 kind, const void *rec, u32 len)
{
    return buf->put(buf, kind, rec, len);
}

struct crypto_template {
    list_head tmpl_list;
    hlist_head tmpl_instances;
    module *tmpl_module;
    int (*tmpl_create)(crypto_template *tmpl, struct rtattr **tb);
    char tmpl_name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn;

struct crypto_instance {
    crypto_alg inst_alg;
    crypto_template *inst_tmpl;
    union {
        crypto_spawn *inst_spawns; // before registration
        hlist_node inst_node; // after registration
    };
    work_struct inst_free_work;
    alignas(16) u8 inst_ctx[];
};

static inline void *crypto_instance_ctx(crypto_instance *inst) { return inst->inst_ctx; }

struct crypto_spawn {
    list_head spawn_list;
    crypto_alg *spawn_alg;
    union {
        crypto_instance *spawn_inst; // after registration
        crypto_spawn *spawn_next; // before registration
    };
    const crypto_type *spawn_frontend;
    u32 spawn_mask;
    bool spawn_dead;
    bool spawn_registered;
};

// Template parameters: netlink-style attributes (u16 length, u16 kind,
// payload).
struct rtattr {
    u16 rta_len;
    u16 rta_type;
};
inline constexpr u16 ATTR_ALG = 1;
inline constexpr u16 ATTR_TYPE = 2;
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
static_assert(sizeof(rtattr) + sizeof(crypto_attr_type) == 12);
static_assert(sizeof(rtattr) + sizeof(crypto_attr_alg) == 132);
static inline void *rta_payload(rtattr *rta) { return (u8 *)rta + sizeof(rtattr); }

// ---- registry state ----
extern list_head crypto_alg_list;
extern rw_semaphore crypto_alg_sem;
extern blocking_notifier_head crypto_chain;
extern bool crypto_boot_test_finished;
extern int fips_enabled;
extern atomic_notifier_head fips_fail_notif_chain;

// ---- references ----
static inline bool crypto_is_larval(const crypto_alg *alg) { return alg->alg_flags & ALGF_LARVAL; }
static inline bool crypto_is_dead(const crypto_alg *alg) { return alg->alg_flags & ALGF_DEAD; }
static inline bool crypto_is_moribund(const crypto_alg *alg) { return alg->alg_flags & (ALGF_DEAD | ALGF_DYING); }
static inline bool crypto_is_test_larval(const crypto_larval *l) { return l->alg.alg_driver_name[0]; }
static inline crypto_alg *crypto_alg_get(crypto_alg *alg)
{
    refcount_inc(&alg->alg_refcnt);
    return alg;
}
void crypto_alg_put(crypto_alg *alg);
[[nodiscard]] crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);

// ---- lookup ----
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);
crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_wait_for_test(crypto_larval *larval);
int crypto_probing_notify(unsigned long msg, void *data);
void crypto_shoot_alg(crypto_alg *alg);

// ---- transforms ----
crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm_node(crypto_alg *alg, const crypto_type *frontend, int node);
void *crypto_alloc_tfm_node(const char *name, const crypto_type *frontend, u32 type, u32 mask, int node);
void *crypto_clone_tfm(const crypto_type *frontend, crypto_tfm *otfm);
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
static inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
static inline crypto_tfm *crypto_tfm_get(crypto_tfm *tfm)
{
    refcount_inc(&tfm->tfm_refcnt);
    return tfm;
}
unsigned int crypto_alg_extsize(crypto_alg *alg);
void crypto_req_done(crypto_request_head *req, int err);
void fips_fail_notify(void);

// ---- registration ----
[[nodiscard]] int crypto_register_alg(crypto_alg *alg);
[[nodiscard]] int crypto_register_algs(crypto_alg *algs, int count);
void crypto_unregister_alg(crypto_alg *alg);
void crypto_unregister_algs(crypto_alg *algs, int count);
void crypto_alg_tested(const char *name, int err);
int crypto_register_notifier(notifier_block *nb);
int crypto_unregister_notifier(notifier_block *nb);

[[nodiscard]] int crypto_register_template(crypto_template *tmpl);
[[nodiscard]] int crypto_register_templates(crypto_template *tmpls, int count);
void crypto_unregister_template(crypto_template *tmpl);
void crypto_unregister_templates(crypto_template *tmpls, int count);
crypto_template *crypto_lookup_template(const char *name);

[[nodiscard]] int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
void crypto_unregister_instance(crypto_instance *inst);
[[nodiscard]] int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg);

[[nodiscard]] int crypto_grab_spawn(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);

crypto_attr_type *crypto_get_attr_type(rtattr **tb);
[[nodiscard]] int crypto_check_attr_type(rtattr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(rtattr *rta);

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen);
[[nodiscard]] int crypto_enqueue_request(crypto_queue *queue, crypto_request_head *request);
void crypto_enqueue_request_head(crypto_queue *queue, crypto_request_head *request);
crypto_request_head *crypto_dequeue_request(crypto_queue *queue);

void crypto_inc(u8 *a, unsigned int size);

// /proc/crypto: one entry's text (also used by tests), and the file itself.
void crypto_show_alg(seq_file *m, crypto_alg *alg);
void crypto_init_proc(void);

// The result of testing one algorithm. Until the self-test manager exists
// every algorithm is reported as passing; the manager replaces this.
int cryptomgr_alg_test(const char *driver, const char *alg, u32 type, u32 mask);

// Parses a template call "tmpl(p1,p2,...)" into the template name and its
// parameters (each at most 127 characters). Answers the number of
// parameters, or -EINVAL when the name is not a well-formed call or has
// CRYPTOMGR_MAX_PARAMS or more parameters.
inline constexpr int CRYPTOMGR_MAX_ATTRS = 32;
inline constexpr int CRYPTOMGR_MAX_PARAMS = CRYPTOMGR_MAX_ATTRS; // refused from this count on
[[nodiscard]] int cryptomgr_parse_name(const char *name, char tmpl[CRYPTO_MAX_ALG_NAME],
                                       char params[][CRYPTO_MAX_ALG_NAME], int max_params);
