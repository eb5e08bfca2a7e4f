#pragma once
// The crypto API as algorithm writers see it: types, templates and their
// instances, spawns, attributes, request queues and scatter-list walks.
#include <quarn/crypto.h>
#include <quarn/notifier.h>
#include <quarn/rwsem.h>

struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
	void (*exit)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
};

// Attributes handed to a template: a header, then the payload.
struct crypto_attr {
	u16 len; // header included
	u16 kind;
};
enum {
	CRYPTOA_UNSPEC,
	CRYPTOA_ALG = 1,
	CRYPTOA_TYPE = 2,
	CRYPTOA_U32 = 3,
};
struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_u32 {
	u32 num;
};
// The type attribute and at most this many arguments, then a null.
#define CRYPTO_MAX_ATTRS 31

struct crypto_instance;

struct crypto_template {
	struct list_head list;
	struct list_head instances; // under crypto_alg_sem
	struct module *module;
	struct crypto_instance *(*alloc)(struct crypto_attr **tb);
	void (*free)(struct crypto_instance *inst);
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	struct list_head list; // in tmpl->instances
	void *__ctx[] __aligned(CRYPTO_MINALIGN);
};

// An instance's hold on an algorithm it is built on; the algorithm's
// replacement or removal takes the instance down through it.
struct crypto_spawn {
	struct list_head list; // in alg->cra_users
	struct crypto_alg *alg; // null once taken away
	struct crypto_instance *inst;
	u32 mask;
};

struct crypto_queue {
	struct list_head list;
	struct list_head *backlog; // the first backlogged request, or &list
	unsigned int qlen;
	unsigned int max_qlen;
};

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset; // from the entry's page, may pass one page
};

struct crypto_hash_walk {
	char *data;
	unsigned int offset; // within pg
	unsigned int alignmask;
	struct page *pg;
	unsigned int entrylen; // of the current entry, not yet handed out
	unsigned int total;    // of the later entries
	struct scatterlist *sg;
	unsigned int flags;
};

// Messages on crypto_chain.
#define CRYPTO_MSG_ALG_REQUEST 0
#define CRYPTO_MSG_ALG_REGISTER 1
#define CRYPTO_MSG_ALG_UNREGISTER 2
#define CRYPTO_MSG_TMPL_REGISTER 3
#define CRYPTO_MSG_TMPL_UNREGISTER 4

EXTERN_C_BEGIN
extern struct list_head crypto_alg_list;
extern struct rwsem crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

[[nodiscard]] int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);
void crypto_tmpl_put(struct crypto_template *tmpl);
[[nodiscard]] int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);

[[nodiscard]] int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
				    struct crypto_instance *inst, u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);

void crypto_shoot_alg(struct crypto_alg *alg);
[[nodiscard]] int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

struct crypto_attr_type *crypto_get_attr_type(struct crypto_attr **tb);
[[nodiscard]] int crypto_check_attr_type(struct crypto_attr **tb, u32 type);
const char *crypto_attr_alg_name(struct crypto_attr *rta);
struct crypto_alg *crypto_attr_alg(struct crypto_attr *rta, u32 type, u32 mask);
[[nodiscard]] int crypto_attr_u32(struct crypto_attr *rta, u32 *num);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
[[nodiscard]] int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
void crypto_inc(u8 *a, unsigned int size);

struct scatterlist *scatterwalk_sg_next(struct scatterlist *sg);
void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
void *scatterwalk_map(struct scatter_walk *walk);
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_done(struct scatter_walk *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);

extern const struct crypto_type crypto_hash_type;
extern const struct crypto_type crypto_ahash_type;
EXTERN_C_END

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
	return container_of(tfm->__crt_alg, struct crypto_instance, alg);
}
static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
	unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
	return (void *)((addr + align - 1) & ~(align - 1));
}
static inline void *crypto_attr_payload(struct crypto_attr *rta) { return rta + 1; }
static inline unsigned int crypto_attr_payload_len(const struct crypto_attr *rta)
{
	return rta->len > sizeof(*rta) ? rta->len - sizeof(*rta) : 0;
}
static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
	return queue->backlog == &queue->list ? nullptr
					       : container_of(queue->backlog, struct crypto_async_request, list);
}
