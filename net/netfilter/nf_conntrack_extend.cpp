// Extension blocks: optional per-connection areas that grow as extensions
// are added while the connection is unconfirmed.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/slab.h>
#include <quarn/string.h>

static DEFINE_MUTEX(conntrack_ext_mutex);

EXTERN_C_BEGIN
const struct conntrack_ext_type *conntrack_ext_types[NF_CT_EXT_NUM];
EXPORT_SYMBOL(conntrack_ext_types);

void __nf_ct_ext_destroy(struct nf_conn *ct)
{
	rcu_read_lock();
	for (u8 id = 0; id < NF_CT_EXT_NUM; id++) {
		if (!ct->ext || !ct->ext->offset[id])
			continue;
		const struct conntrack_ext_type *t = rcu_dereference(conntrack_ext_types[id]);
		if (t && t->destroy)
			t->destroy(ct);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(__nf_ct_ext_destroy);

static void *conntrack_ext_create(struct conntrack_ext **ext, u8 id, gfp_t gfp)
{
	rcu_read_lock();
	const struct conntrack_ext_type *t = rcu_dereference(conntrack_ext_types[id]);
	BUG_ON(!t);
	unsigned int off = ALIGN((unsigned int)sizeof(struct conntrack_ext), (unsigned int)t->align);
	unsigned int len = off + t->len;
	*ext = (struct conntrack_ext *)kzalloc(t->alloc_size > len ? t->alloc_size : len, gfp);
	rcu_read_unlock();
	if (!*ext)
		return nullptr;
	(*ext)->offset[id] = (u8)off;
	(*ext)->len = (u8)len;
	return (char *)*ext + off;
}

static void conntrack_ext_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct conntrack_ext, rcu)); }

void *__nf_ct_ext_add(struct nf_conn *ct, u8 id, gfp_t gfp)
{
	if (id >= NF_CT_EXT_NUM)
		return nullptr;
	if (!ct->ext)
		return conntrack_ext_create(&ct->ext, id, gfp);
	if (ct->ext->offset[id])
		return nullptr;
	rcu_read_lock();
	const struct conntrack_ext_type *t = rcu_dereference(conntrack_ext_types[id]);
	BUG_ON(!t);
	unsigned int off = ALIGN((unsigned int)ct->ext->len, (unsigned int)t->align);
	unsigned int len = off + t->len;
	rcu_read_unlock();
	if (len > 255)
		return nullptr;
	struct conntrack_ext *old = ct->ext;
	struct conntrack_ext *n;
	if (kmalloc_usable_size(old) >= len) {
		n = old;
	} else {
		n = (struct conntrack_ext *)kmalloc(len, gfp);
		if (!n)
			return nullptr;
		memcpy(n, old, old->len);
		rcu_read_lock();
		for (u8 i = 0; i < NF_CT_EXT_NUM; i++) {
			const struct conntrack_ext_type *o = rcu_dereference(conntrack_ext_types[i]);
			if (old->offset[i] && o && o->move)
				o->move((char *)n + old->offset[i], (char *)old + old->offset[i]);
		}
		rcu_read_unlock();
		rcu_assign_pointer(ct->ext, n);
		call_rcu(&old->rcu, conntrack_ext_free_rcu);
	}
	n->offset[id] = (u8)off;
	n->len = (u8)len;
	memset((char *)n + off, 0, t->len);
	return (char *)n + off;
}
EXPORT_SYMBOL(__nf_ct_ext_add);

EXTERN_C_END

// A type's first block also leaves room for every preallocating type.
static void ext_update_alloc_size(struct conntrack_ext_type *t1)
{
	unsigned int size = sizeof(struct conntrack_ext) +
			    ALIGN((unsigned int)sizeof(struct conntrack_ext), (unsigned int)t1->align) + t1->len;
	for (unsigned int j = 0; j < NF_CT_EXT_NUM; j++) {
		const struct conntrack_ext_type *t2 = conntrack_ext_types[j];
		if (t2 && t2 != t1 && t2->flags & NF_CT_EXT_F_PREALLOC)
			size = ALIGN(size, (unsigned int)t2->align) + t2->len;
	}
	t1->alloc_size = (u8)(size > 255 ? 255 : size);
}

static void ext_update_all(void)
{
	for (unsigned int i = 0; i < NF_CT_EXT_NUM; i++) {
		if (conntrack_ext_types[i])
			ext_update_alloc_size((struct conntrack_ext_type *)conntrack_ext_types[i]);
	}
}

EXTERN_C_BEGIN

int nf_ct_extend_register(struct conntrack_ext_type *type)
{
	mutex_guard g(conntrack_ext_mutex);
	if (conntrack_ext_types[type->id])
		return -EBUSY;
	type->alloc_size = (u8)(ALIGN((unsigned int)sizeof(struct conntrack_ext), (unsigned int)type->align) + type->len);
	rcu_assign_pointer(conntrack_ext_types[type->id], type);
	if (type->flags & NF_CT_EXT_F_PREALLOC)
		ext_update_all();
	else
		ext_update_alloc_size(type);
	return 0;
}
EXPORT_SYMBOL(nf_ct_extend_register);

void nf_ct_extend_unregister(struct conntrack_ext_type *type)
{
	{
		mutex_guard g(conntrack_ext_mutex);
		rcu_assign_pointer(conntrack_ext_types[type->id], nullptr);
		ext_update_all();
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_ct_extend_unregister);

EXTERN_C_END
