// The id tables, lookup by key, the access check, the first step of the
// removing and changing commands, deferred freeing and /proc/sysvipc.
#include "ids.h"
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/nsproxy.h>
#include <quarn/pid.h>
#include <quarn/proc_fs.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/workqueue.h>

// Keeps System V IPC objects in an index table per kind and gives them ids built from the table
// index and a sequence number, so that an id from an earlier user of a slot can be told apart.
// Creation and removal run under the table's rw_mutex; inside it come an RCU read section and then
// the object's spinlock, which successful lookups leave held for ipc_unlock to release. Object
// memory is counted, and is freed a grace period after the last reference goes. The /proc listing
// walks the same tables under the same locks, spread over its start, next and stop steps.
struct ipc_namespace *current_ipc_ns(void) { return current->nsproxy->ipc_ns; }

extern "C" {

int ipc_caller_tgid(void) { return pid_vnr(task_tgid(current)); }

void ipc_init_ids(struct ipc_ids *ids)
{
	init_rwsem(&ids->rw_mutex);
	ids->in_use = 0;
	ids->seq = 0;
	// The limit matches the 16 bits in which kernel_to_ipc64_perm reports the sequence number.
	ids->seq_max = 65535;
	idr_init(&ids->ipcs_idr);
}

// Needs rw_mutex held for writing, as ipcget holds it, since in_use and seq have no other guard.
// On success it returns the table index, not the id, with the object locked inside an RCU read
// section; on failure nothing is held.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *perm, int limit)
{
	if (limit > IPCMNI)
		limit = IPCMNI;
	if (ids->in_use >= limit)
		return -ENOSPC;
	spin_lock_init(&perm->lock);
	perm->deleted = 0;
	rcu_read_lock();
	// Locked before it enters the table: an ipc_lock that finds the object at once then waits
	// until its owner, sequence number and id are filled in.
	spin_lock(&perm->lock);
	int idx;
	if (int err = idr_get_new(&ids->ipcs_idr, perm, &idx); err < 0) {
		spin_unlock(&perm->lock);
		rcu_read_unlock();
		return err;
	}
	// The table itself has no such upper bound, so an index too large for an id is taken out
	// again.
	if (idx >= IPCMNI) {
		idr_remove(&ids->ipcs_idr, idx);
		spin_unlock(&perm->lock);
		rcu_read_unlock();
		return -ENOSPC;
	}
	ids->in_use++;
	perm->cuid = perm->uid = current->euid;
	perm->gid = perm->cgid = current->egid;
	perm->seq = ids->seq;
	// Moving on after each object gives the next user of a freed slot a different id.
	ids->seq = ipc_next_seq(ids->seq, ids->seq_max);
	perm->id = ipc_buildid(idx, perm->seq);
	return idx;
}

// Call with rw_mutex held for writing and the object locked. This only unlinks it: the deleted
// mark turns away those already waiting for its lock, and the memory stays until the last
// ipc_rcu_putref.
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm)
{
	idr_remove(&ids->ipcs_idr, ipcid_to_idx(perm->id));
	ids->in_use--;
	perm->deleted = 1;
}

// The lock is taken inside an RCU read section that ipc_unlock ends: the
// object's memory outlives a concurrent removal until then.
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
	rcu_read_lock();
	auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, ipcid_to_idx(id)));
	if (!perm) {
		rcu_read_unlock();
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	}
	spin_lock(&perm->lock);
	// The object may have been removed between the table lookup and getting its lock.
	if (perm->deleted) {
		spin_unlock(&perm->lock);
		rcu_read_unlock();
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	}
	return perm;
}

// Adds the sequence check that ipc_lock leaves out. If slot 3 was freed at sequence 7 and refilled
// at 8, the old id still finds slot 3, but 7 differs from 8 and the caller gets -EIDRM; an empty
// slot gives -EINVAL.
struct kern_ipc_perm *ipc_lock_check(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *perm = ipc_lock(ids, id);
	if (IS_ERR(perm))
		return perm;
	if ((unsigned long)ipcid_seq(id) != perm->seq) {
		ipc_unlock(perm);
		return (struct kern_ipc_perm *)ERR_PTR(-EIDRM);
	}
	return perm;
}

// The pointer must already be kept alive by the caller, as the read section begins only here. The
// deleted mark isn't checked either, so a caller that might have raced with a removal must look at
// it.
void ipc_lock_by_ptr(struct kern_ipc_perm *perm)
{
	rcu_read_lock();
	spin_lock(&perm->lock);
}

void ipc_unlock(struct kern_ipc_perm *perm)
{
	spin_unlock(&perm->lock);
	rcu_read_unlock();
}

// Under rw_mutex: the first object with key, locked, or none.
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, s32 key)
{
	int seen = 0;
	// Freed slots leave holes, so the scan counts objects met and stops once it has seen all
	// in_use of them.
	for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
		auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, idx));
		if (!perm)
			continue;
		seen++;
		if (perm->key != key)
			continue;
		rcu_read_lock();
		spin_lock(&perm->lock);
		return perm;
	}
	return nullptr;
}

// Gives the highest index in use, or -1 for an empty table. With objects at 0 and 5, the scan ends
// after the second one and returns 5, although in_use is 2.
int ipc_get_maxid(struct ipc_ids *ids)
{
	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	int max = -1, seen = 0;
	for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
		if (idr_find(&ids->ipcs_idr, idx)) {
			max = idx;
			seen++;
		}
	}
	return max;
}

// Returns 0 when access is allowed. Only the first matching class counts: an owner whose own bits
// deny access gets no second try as group or other. The capability overrides the mode bits, but
// the security hook is still asked.
int ipc_access_check(struct kern_ipc_perm *perm, short flag)
{
	ipc_who who = ipc_who::other;
	if (current->euid == perm->cuid || current->euid == perm->uid)
		who = ipc_who::owner;
	else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
		who = ipc_who::group;
	if (ipc_mode_denies(perm->mode, flag, who) && !capable(CAP_IPC_OWNER))
		return -1;
	return security_ipc_permission(perm, flag);
}

static int ipcget_new(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
		      struct ipc_params *params)
{
	for (;;) {
		// Table memory is set aside before taking the semaphore, since this allocation may sleep.
		// Another creator can use it up first; getnew then reports -EAGAIN and the loop sets aside
		// more.
		if (!idr_pre_get(&ids->ipcs_idr, GFP_KERNEL))
			return -ENOMEM;
		down_write(&ids->rw_mutex);
		int err = ops->getnew(ns, params);
		up_write(&ids->rw_mutex);
		if (err != -EAGAIN)
			return err;
	}
}

static int ipcget_public(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
			 struct ipc_params *params)
{
	for (;;) {
		// A failure here is only remembered, because finding an existing key needs no new memory;
		// it matters once an object has to be created.
		int have_memory = idr_pre_get(&ids->ipcs_idr, GFP_KERNEL);
		down_write(&ids->rw_mutex);
		struct kern_ipc_perm *perm = ipc_findkey(ids, params->key);
		int err;
		if (!perm) {
			if (!(params->flg & IPC_CREAT))
				err = -ENOENT;
			else if (!have_memory)
				err = -ENOMEM;
			else
				err = ops->getnew(ns, params);
		} else {
			if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL))
				err = -EEXIST;
			else {
				err = 0;
				if (ops->more_checks)
					err = ops->more_checks(perm, params);
				// Any refusal, whatever its value, becomes -EACCES.
				if (!err && ipc_access_check(perm, (short)params->flg))
					err = -EACCES;
				if (!err)
					err = ops->associate(perm, params->flg);
				if (!err)
					err = perm->id;
			}
			ipc_unlock(perm);
		}
		up_write(&ids->rw_mutex);
		if (err != -EAGAIN)
			return err;
	}
}

// IPC_PRIVATE is never looked up, so it makes a new object even without IPC_CREAT, and two such
// calls never share one.
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params)
{
	if (params->key == IPC_PRIVATE)
		return ipcget_new(ns, ids, ops, params);
	return ipcget_public(ns, ids, ops, params);
}

// On success the caller gets the object locked, with rw_mutex still held for writing, and must
// release both. On an error pointer everything has already been released.
struct kern_ipc_perm *ipcctl_pre_down(struct ipc_ids *ids, int id, int cmd, struct ipc64_perm *perm64)
{
	down_write(&ids->rw_mutex);
	struct kern_ipc_perm *perm = ipc_lock_check(ids, id);
	if (IS_ERR(perm)) {
		up_write(&ids->rw_mutex);
		return perm;
	}
	if (current->euid == perm->cuid || current->euid == perm->uid || capable(CAP_SYS_ADMIN))
		return perm;
	ipc_unlock(perm);
	up_write(&ids->rw_mutex);
	return (struct kern_ipc_perm *)ERR_PTR(-EPERM);
}

void ipc_update_perm(const struct ipc64_perm *in, struct kern_ipc_perm *out)
{
	out->uid = in->uid;
	out->gid = in->gid;
	// Only the nine permission bits come from the caller; the higher ones are kept. A mode of
	// 01600 changed with 0644 becomes 01644.
	out->mode = (out->mode & ~0777u) | (in->mode & 0777u);
}

void kernel_to_ipc64_perm(const struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = (u16)in->seq;
}

void *ipc_alloc(unsigned long size) { return size > PAGE_SIZE ? vmalloc(size) : kmalloc(size, GFP_KERNEL); }

// The size must be the one given to ipc_alloc, as it alone decides which allocator the block goes
// back to.
void ipc_free(void *ptr, unsigned long size)
{
	if (size > PAGE_SIZE)
		vfree(ptr);
	else
		kfree(ptr);
}

// The hidden header in front of every object: a count and a flag just
// before the data, inside a 16-byte (slab) or 32-byte (virtual memory)
// prefix whose start later holds the grace-period record; vfree sleeps, so
// a virtual-memory block is freed from a work item after the grace period.
struct ipc_rcu_hdr {
	int refcount; // under the object's lock
	int is_vmalloc;
};
struct ipc_rcu_grace {
	struct rcu_head rcu;
};
struct ipc_rcu_sched {
	struct rcu_head rcu;
	struct work_struct work;
};
constexpr unsigned long ipc_rcu_kmalloc_hdr = 16;
// Large enough for the grace record and the count side by side. The count and flag sit directly
// before the data in both layouts, so rcu_hdr finds them without knowing the kind.
constexpr unsigned long ipc_rcu_vmalloc_hdr = sizeof(struct ipc_rcu_sched) + sizeof(struct ipc_rcu_hdr) > 32
						     ? sizeof(struct ipc_rcu_sched) + sizeof(struct ipc_rcu_hdr)
						     : 32;
// A larger record would run into the object's data, which RCU readers may still be using.
static_assert(sizeof(struct ipc_rcu_grace) <= ipc_rcu_kmalloc_hdr);

static struct ipc_rcu_hdr *rcu_hdr(void *ptr)
{
	return reinterpret_cast<struct ipc_rcu_hdr *>(static_cast<char *>(ptr) - sizeof(struct ipc_rcu_hdr));
}

void *ipc_rcu_alloc(unsigned long size)
{
	// With 4096-byte pages, 4080 bytes plus the 16-byte prefix just fit the slab path; 4081 go to
	// virtual memory.
	bool big = size + ipc_rcu_kmalloc_hdr > PAGE_SIZE;
	unsigned long hdr = big ? ipc_rcu_vmalloc_hdr : ipc_rcu_kmalloc_hdr;
	char *block = static_cast<char *>(big ? vmalloc(hdr + size) : kmalloc(hdr + size, GFP_KERNEL));
	if (!block)
		return nullptr;
	char *out = block + hdr;
	struct ipc_rcu_hdr *h = rcu_hdr(out);
	// The first reference belongs to whoever allocated the object.
	h->refcount = 1;
	h->is_vmalloc = big;
	return out;
}

void ipc_rcu_getref(void *ptr) { rcu_hdr(ptr)->refcount++; }

static void ipc_do_vfree(struct work_struct *work)
{
	vfree(container_of(work, struct ipc_rcu_sched, work));
}

static void ipc_schedule_free(struct rcu_head *head)
{
	auto *s = container_of(head, struct ipc_rcu_sched, rcu);
	// The work item lies inside the block it frees, so the block must not be touched after it is
	// scheduled.
	INIT_WORK(&s->work, ipc_do_vfree);
	schedule_work(&s->work);
}

static void ipc_immediate_free(struct rcu_head *head) { kfree(container_of(head, struct ipc_rcu_grace, rcu)); }

// Drops one reference. The last one does not free at once: the grace record overwrites just the
// prefix, leaving the data readable for those still inside an RCU read section.
void ipc_rcu_putref(void *ptr)
{
	struct ipc_rcu_hdr *h = rcu_hdr(ptr);
	if (--h->refcount > 0)
		return;
	// The grace records overlay the header, so the flag is read first.
	if (h->is_vmalloc) {
		auto *s = reinterpret_cast<struct ipc_rcu_sched *>(static_cast<char *>(ptr) - ipc_rcu_vmalloc_hdr);
		call_rcu(&s->rcu, ipc_schedule_free);
	} else {
		auto *g = reinterpret_cast<struct ipc_rcu_grace *>(static_cast<char *>(ptr) - ipc_rcu_kmalloc_hdr);
		call_rcu(&g->rcu, ipc_immediate_free);
	}
}

void ipc_for_each_locked(struct ipc_ids *ids, void (*fn)(struct ipc_namespace *ns, struct kern_ipc_perm *perm),
			 struct ipc_namespace *ns)
{
	// The total is taken up front because fn may remove objects. With three objects all being
	// removed, a live in_use would be 1 after the second and end the loop before the third.
	int seen = 0, total = ids->in_use;
	for (int idx = 0; idx < IPCMNI && seen < total; idx++) {
		auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, idx));
		if (!perm)
			continue;
		seen++;
		rcu_read_lock();
		spin_lock(&perm->lock);
		fn(ns, perm); // unlocks
	}
}

} // extern "C"

// --- /proc/sysvipc ---

#define SEQ_START_TOKEN ((void *)1)

struct ipc_proc_iface {
	const char *path;
	const char *header;
	int ids;
	int (*show)(struct seq_file *s, void *it);
};

struct ipc_proc_iter {
	// Holds a reference taken at open, so the namespace outlasts the task's own use of it.
	struct ipc_namespace *ns;
	struct ipc_proc_iface *iface;
};

// Returns the first object at index pos or later, locked, and sets new_pos to its index plus one.
// The first loop counts the objects before pos, so the search ends early when none can be left.
static struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, s64 pos, s64 *new_pos)
{
	int seen = 0;
	for (int idx = 0; idx < pos && idx < IPCMNI; idx++) {
		if (idr_find(&ids->ipcs_idr, idx) && ++seen >= ids->in_use)
			return nullptr;
	}
	if (seen >= ids->in_use)
		return nullptr;
	for (s64 idx = pos; idx < IPCMNI; idx++) {
		auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, (int)idx));
		if (perm) {
			rcu_read_lock();
			spin_lock(&perm->lock);
			*new_pos = idx + 1;
			return perm;
		}
	}
	return nullptr;
}

static void *sysvipc_proc_start(struct seq_file *s, s64 *pos)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(s->priv);
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
	// Taken before the early returns, because seq_file calls stop even after a null start, and
	// stop releases it.
	down_read(&ids->rw_mutex);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	// Position 0 is the header line and position n stands for index n - 1. An object found at
	// index 4 sets the position to 5, so a later read starting at 5 finds the same object again.
	return sysvipc_find_ipc(ids, *pos - 1, pos);
}

static void *sysvipc_proc_next(struct seq_file *s, void *it, s64 *pos)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(s->priv);
	// The previous object is unlocked before the next is locked, so the walk holds one object lock
	// at a time; the header token is not an object and has no lock.
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock(static_cast<struct kern_ipc_perm *>(it));
	return sysvipc_find_ipc(&iter->ns->ids[iter->iface->ids], *pos, pos);
}

static void sysvipc_proc_stop(struct seq_file *s, void *it)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(s->priv);
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock(static_cast<struct kern_ipc_perm *>(it));
	up_read(&iter->ns->ids[iter->iface->ids].rw_mutex);
}

static int sysvipc_proc_show(struct seq_file *s, void *it)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(s->priv);
	if (it == SEQ_START_TOKEN)
		return seq_puts(s, iter->iface->header);
	return iter->iface->show(s, it);
}

static const struct seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

static int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(
		__seq_open_private(file, &sysvipc_proc_seqops, sizeof(struct ipc_proc_iter)));
	if (!iter)
		return -ENOMEM;
	iter->iface = static_cast<struct ipc_proc_iface *>(PDE(inode)->data);
	iter->ns = get_ipc_ns(current_ipc_ns());
	return 0;
}

static int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	// The reference goes first, since seq_release_private frees the iterator that holds the
	// pointer.
	put_ipc_ns(static_cast<struct ipc_proc_iter *>(seq->priv)->ns);
	return seq_release_private(inode, file);
}

static const struct file_operations sysvipc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sysvipc_proc_open,
	.release = sysvipc_proc_release,
};

extern "C" void ipc_init_proc_interface(const char *path, const char *header, int ids,
					int (*show)(struct seq_file *s, void *it))
{
	// Open files reach this record through the proc entry, so it must last as long as the entry
	// does; it is freed here only if the entry can't be created.
	auto *iface = static_cast<struct ipc_proc_iface *>(kmalloc(sizeof(struct ipc_proc_iface), GFP_KERNEL));
	if (!iface)
		return;
	*iface = {path, header, ids, show};
	if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_fops, iface))
		kfree(iface);
}
