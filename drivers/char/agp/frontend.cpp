// /dev/agpgart: one controlling process at a time acquires the bridge,
// allocates and binds memory and grants clients segments of the aperture
// to map. Every operation runs under the front end's mutex.
#include <quarn/agp_backend.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/miscdevice.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/memory.h>
#include <quarn/mutex.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/pgtable.h>
#include <quarn/agpgart.h>

// Turns ioctl and mmap calls on the device into backend operations and tracks which process may do
// what. A process acquires the bridge and becomes agp_fe.current_controller; the other ioctls must
// pass the checks in agp_do_ioctl and then work with that controller's memory pool and clients. A
// reservation records the segments a client pid may map, and agp_mmap later looks for an exact
// match among them. File records, controllers and clients are separate objects joined by process
// id. Closing the controller's file releases the bridge and frees its memory and clients.
#define AGP_FF_ALLOW_CLIENT 0
// Set at open only for a process with CAP_SYS_RAWIO, and required by agpioc_acquire.
#define AGP_FF_ALLOW_CONTROLLER 1
#define AGP_FF_IS_CLIENT 2
// Stays set after a release ioctl, which is why agp_do_ioctl compares the pid as well.
#define AGP_FF_IS_CONTROLLER 3
// Tells whether the file's role is in force at the moment. Releasing the bridge clears it,
// acquiring it again sets it, and agp_mmap refuses a file without it.
#define AGP_FF_IS_VALID 4
#define AGP_MAX_SEGMENTS 16384

struct agp_segment_priv {
	// In pages from the start of the aperture.
	long pg_start;
	size_t pg_count;
	unsigned long prot; // the page protection the client's mapping must have
};

// PROT_READ, PROT_WRITE and PROT_EXEC of a segment, always shared.
static unsigned long agp_segment_prot(int prot)
{
	// A prot of 3 gives VM_SHARED | VM_READ | VM_WRITE. It is stored as a page protection because
	// agp_mmap compares it directly with the mapping's vm_page_prot.
	unsigned long flags = VM_SHARED;
	if (prot & 1)
		flags |= VM_READ;
	if (prot & 2)
		flags |= VM_WRITE;
	if (prot & 4)
		flags |= VM_EXEC;
	return vm_get_page_prot(flags);
}

// A process that the controller has granted segments. It owns the segments array, which
// agpioc_reserve replaces as a whole.
struct agp_client {
	struct agp_client *next, *prev;
	int pid;
	int num_segments;
	struct agp_segment_priv *segments;
};

// Outlives a release ioctl with its pool and clients, so the same pid can acquire the bridge again
// and carry on. agp_release is what destroys it.
struct agp_controller {
	struct agp_controller *next, *prev;
	int pid;
	int num_clients;
	struct agp_memory *pool;
	struct agp_client *clients;
};

struct agp_file_private {
	struct agp_file_private *next, *prev;
	// The opener's thread group id, so the threads of one process count as one user.
	int my_pid;
	unsigned long access_flags;
};

// current_controller points at an entry of controllers and is null while no process holds the
// bridge through this device.
static struct {
	struct mutex agp_mutex;
	struct agp_controller *current_controller;
	struct agp_controller *controllers;
	struct agp_file_private *file_priv_list;
	bool used_by_controller;
	bool backend_acquired;
} agp_fe;

template <typename T> static void link_head(T *&head, T *item)
{
	item->prev = nullptr;
	item->next = head;
	if (head)
		head->prev = item;
	head = item;
}

template <typename T> static void unlink(T *&head, T *item)
{
	// A null prev is taken to mean that the item is the head. An item that is not on this list
	// would therefore overwrite head and lose the entries behind it.
	if (item->prev)
		item->prev->next = item->next;
	else
		head = item->next;
	if (item->next)
		item->next->prev = item->prev;
	item->next = item->prev = nullptr;
}

static bool ff(const struct agp_file_private *p, int bit) { return p->access_flags & (1ul << bit); }
static void ff_set(struct agp_file_private *p, int bit) { p->access_flags |= 1ul << bit; }
static void ff_clear(struct agp_file_private *p, int bit) { p->access_flags &= ~(1ul << bit); }

static struct agp_file_private *agp_find_private(int pid)
{
	for (struct agp_file_private *p = agp_fe.file_priv_list; p; p = p->next)
		if (p->my_pid == pid)
			return p;
	return nullptr;
}

static struct agp_controller *agp_find_controller_by_pid(int pid)
{
	for (struct agp_controller *c = agp_fe.controllers; c; c = c->next)
		if (c->pid == pid)
			return c;
	return nullptr;
}

static struct agp_client *agp_find_client_in_controller(struct agp_controller *c, int pid)
{
	for (struct agp_client *cl = c ? c->clients : nullptr; cl; cl = cl->next)
		if (cl->pid == pid)
			return cl;
	return nullptr;
}

static struct agp_client *agp_find_client_by_pid(int pid)
{
	return agp_find_client_in_controller(agp_fe.current_controller, pid);
}

// Looks only in the current controller's pool, so a key from another controller's memory is not
// found.
static struct agp_memory *agp_find_mem_by_key(int key)
{
	struct agp_controller *c = agp_fe.current_controller;
	for (struct agp_memory *m = c ? c->pool : nullptr; m; m = m->next)
		if (m->key == key)
			return m;
	return nullptr;
}

static void agp_free_memory_wrap(struct agp_memory *mem)
{
	unlink(agp_fe.current_controller->pool, mem);
	agp_free_memory(mem);
}

// Pops from the front without repairing prev links, since the whole list is going. Open files of
// these pids lose their client flags along with the reservations.
static void agp_remove_all_clients(struct agp_controller *c)
{
	while (struct agp_client *cl = c->clients) {
		c->clients = cl->next;
		kfree(cl->segments);
		if (struct agp_file_private *p = agp_find_private(cl->pid)) {
			ff_clear(p, AGP_FF_IS_VALID);
			ff_clear(p, AGP_FF_IS_CLIENT);
		}
		kfree(cl);
	}
}

// Restores the flags of clients kept from an earlier acquisition, whose valid flag
// agp_controller_release_current cleared.
static void agp_controller_make_current(struct agp_controller *c)
{
	for (struct agp_client *cl = c->clients; cl; cl = cl->next)
		if (struct agp_file_private *p = agp_find_private(cl->pid)) {
			ff_set(p, AGP_FF_IS_VALID);
			ff_set(p, AGP_FF_IS_CLIENT);
		}
	agp_fe.current_controller = c;
}

// Clients keep their records and lose just the valid flag, so new mappings are refused until the
// controller returns. Lowering the backend count balances the atomic_inc in agpioc_acquire.
static void agp_controller_release_current(struct agp_controller *c, struct agp_file_private *cp)
{
	ff_clear(cp, AGP_FF_IS_VALID);
	for (struct agp_client *cl = c->clients; cl; cl = cl->next)
		if (struct agp_file_private *p = agp_find_private(cl->pid))
			ff_clear(p, AGP_FF_IS_VALID);
	agp_fe.current_controller = nullptr;
	agp_fe.used_by_controller = false;
	agp_backend_release(agp_bridge);
}

static void agp_remove_controller(struct agp_controller *c)
{
	unlink(agp_fe.controllers, c);
	while (struct agp_memory *m = c->pool) {
		// Advances before the block is freed, because the next pointer lives inside it.
		c->pool = m->next;
		agp_free_memory(m);
	}
	agp_remove_all_clients(c);
	// agp_release has already released a current controller before calling this, so on that path
	// the test fails and the use count is not lowered twice.
	if (agp_fe.current_controller == c) {
		agp_fe.current_controller = nullptr;
		agp_fe.backend_acquired = false;
		agp_backend_release(agp_bridge);
	}
	kfree(c);
}

static int agp_remove_client(int pid)
{
	struct agp_controller *c = agp_fe.current_controller;
	struct agp_client *cl = agp_find_client_in_controller(c, pid);
	if (!cl)
		return -EINVAL;
	unlink(c->clients, cl);
	c->num_clients--;
	kfree(cl->segments);
	kfree(cl);
	return 0;
}

// ---- ioctls ----

static int agpioc_info(struct agp_file_private *, void *arg, bool compat)
{
	struct agp_kern_info kern;
	(void)agp_copy_info(agp_bridge, &kern);
	// Vendor in the low half, device in the high half: 0x1234 and 0x5678 give 0x56781234. Without
	// a bridge kern is all zeros and so is the id.
	u32 bridge_id = kern.device ? (u32)kern.device->vendor | (u32)kern.device->device << 16 : 0;
	if (compat) {
		struct agp_info32 u = {};
		u.version = {kern.version.major, kern.version.minor};
		u.bridge_id = bridge_id;
		u.agp_mode = (u32)kern.mode;
		u.aper_base = (u32)kern.aper_base;
		u.aper_size = (u32)kern.aper_size;
		u.pg_total = u.pg_system = (u32)kern.max_memory;
		u.pg_used = (u32)kern.current_memory;
		return copy_to_user(arg, &u, sizeof(u)) ? -EFAULT : 0;
	}
	struct agp_info u = {};
	u.version = {kern.version.major, kern.version.minor};
	u.bridge_id = bridge_id;
	u.agp_mode = (u32)kern.mode;
	u.aper_base = kern.aper_base;
	u.aper_size = kern.aper_size;
	u.pg_total = u.pg_system = (size_t)kern.max_memory;
	u.pg_used = (size_t)kern.current_memory;
	return copy_to_user(arg, &u, sizeof(u)) ? -EFAULT : 0;
}

static int agpioc_acquire(struct agp_file_private *priv)
{
	if (!ff(priv, AGP_FF_ALLOW_CONTROLLER))
		return -EPERM;
	// Applies to the holder too: acquiring twice gives -EBUSY.
	if (agp_fe.current_controller)
		return -EBUSY;
	if (!agp_bridge)
		return -ENODEV;
	// Catches a holder that took the bridge through agp_backend_acquire and so has no controller
	// here.
	if (atomic_read(&agp_bridge->agp_in_use))
		return -EBUSY;
	atomic_inc(&agp_bridge->agp_in_use);
	agp_fe.backend_acquired = true;
	// A controller left over from an earlier release is reused, with its memory and clients.
	struct agp_controller *c = agp_find_controller_by_pid(priv->my_pid);
	if (!c) {
		c = (struct agp_controller *)kzalloc(sizeof(*c), GFP_KERNEL);
		if (!c) {
			agp_fe.backend_acquired = false;
			agp_backend_release(agp_bridge);
			return -ENOMEM;
		}
		c->pid = priv->my_pid;
		link_head(agp_fe.controllers, c);
	}
	agp_controller_make_current(c);
	ff_set(priv, AGP_FF_IS_CONTROLLER);
	ff_set(priv, AGP_FF_IS_VALID);
	return 0;
}

static int agpioc_release(struct agp_file_private *priv)
{
	// agp_do_ioctl has already checked that there is a current controller and that it has this
	// pid.
	agp_controller_release_current(agp_fe.current_controller, priv);
	return 0;
}

static int agpioc_setup(void *arg)
{
	struct agp_setup s;
	if (copy_from_user(&s, arg, sizeof(s)))
		return -EFAULT;
	agp_enable(agp_bridge, s.agp_mode);
	return 0;
}

static int agpioc_reserve(void *arg, bool compat)
{
	int pid;
	size_t seg_count;
	const void *seg_list;
	if (compat) {
		struct agp_region32 r;
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		if (r.seg_count > 0x15555554u)
			return -EFAULT;
		pid = r.pid;
		seg_count = r.seg_count;
		seg_list = (const void *)(unsigned long)r.seg_list;
	} else {
		struct agp_region r;
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		if ((u32)r.seg_count > 0xaaaaaa9u)
			return -EFAULT;
		pid = r.pid;
		seg_count = r.seg_count;
		seg_list = r.seg_list;
	}
	if (seg_count == 0) {
		// Revokes the client's rights.
		if (struct agp_file_private *p = agp_find_private(pid)) {
			ff_set(p, AGP_FF_IS_CLIENT);
			ff_set(p, AGP_FF_IS_VALID);
		}
		// Looking first makes revoking an unknown pid succeed, where agp_remove_client would
		// return -EINVAL.
		if (agp_find_client_by_pid(pid))
			return agp_remove_client(pid);
		return 0;
	}
	// Bounds the allocation below, whose size the caller chooses, to 16383 entries.
	if (seg_count >= AGP_MAX_SEGMENTS)
		return -EINVAL;
	auto *segs = (struct agp_segment_priv *)kzalloc(seg_count * sizeof(struct agp_segment_priv), GFP_KERNEL);
	if (!segs)
		return -ENOMEM;
	// The new array is filled completely before a client is touched, so a bad user pointer halfway
	// through leaves existing segments as they were.
	for (size_t i = 0; i < seg_count; i++) {
		if (compat) {
			struct agp_segment32 s;
			if (copy_from_user(&s, (const char *)seg_list + i * sizeof(s), sizeof(s))) {
				kfree(segs);
				return -EFAULT;
			}
			segs[i] = {s.pg_start, s.pg_count, agp_segment_prot(s.prot)};
		} else {
			struct agp_segment s;
			if (copy_from_user(&s, (const char *)seg_list + i * sizeof(s), sizeof(s))) {
				kfree(segs);
				return -EFAULT;
			}
			segs[i] = {s.pg_start, s.pg_count, agp_segment_prot(s.prot)};
		}
	}
	struct agp_client *cl = agp_find_client_by_pid(pid);
	if (!cl) {
		cl = (struct agp_client *)kzalloc(sizeof(*cl), GFP_KERNEL);
		if (!cl) {
			kfree(segs);
			return -ENOMEM;
		}
		cl->pid = pid;
		link_head(agp_fe.current_controller->clients, cl);
		agp_fe.current_controller->num_clients++;
		// For a client that already has the device open; one that opens it later gets these flags
		// in agp_open.
		if (struct agp_file_private *p = agp_find_private(pid)) {
			ff_set(p, AGP_FF_IS_CLIENT);
			ff_set(p, AGP_FF_IS_VALID);
		}
	}
	// A reservation replaces the previous one and does not add to it. For a new client the old
	// pointer is null, which kfree ignores.
	kfree(cl->segments);
	cl->segments = segs;
	cl->num_segments = (int)seg_count;
	return 0;
}

static int agpioc_allocate(void *arg, bool compat)
{
	size_t pg_count;
	u32 type;
	struct agp_allocate a = {};
	struct agp_allocate32 a32 = {};
	if (compat) {
		if (copy_from_user(&a32, arg, sizeof(a32)))
			return -EFAULT;
		pg_count = a32.pg_count;
		type = a32.type;
	} else {
		if (copy_from_user(&a, arg, sizeof(a)))
			return -EFAULT;
		pg_count = a.pg_count;
		type = a.type;
	}
	// A user type's block has no pages behind it: binding it would map
	// physical page 0 into the aperture, so neither form allows one.
	if (type >= AGP_USER_TYPES)
		return -EINVAL;
	struct agp_memory *mem = agp_allocate_memory(agp_bridge, pg_count, type);
	if (!mem)
		return -ENOMEM;
	link_head(agp_fe.current_controller->pool, mem);
	int err;
	if (compat) {
		a32.key = mem->key;
		a32.physical = mem->physical;
		err = copy_to_user(arg, &a32, sizeof(a32)) ? -EFAULT : 0;
	} else {
		a.key = mem->key;
		a.physical = mem->physical;
		err = copy_to_user(arg, &a, sizeof(a)) ? -EFAULT : 0;
	}
	// The caller did not receive the key and could not free the block itself, so it is given back
	// at once.
	if (err)
		agp_free_memory_wrap(mem);
	return err;
}

static int agpioc_deallocate(int key)
{
	struct agp_memory *mem = agp_find_mem_by_key(key);
	if (!mem)
		return -EINVAL;
	agp_free_memory_wrap(mem);
	return 0;
}

static int agpioc_bind(void *arg, bool compat)
{
	int key;
	long pg_start;
	if (compat) {
		struct agp_bind32 b;
		if (copy_from_user(&b, arg, sizeof(b)))
			return -EFAULT;
		key = b.key;
		pg_start = b.pg_start;
	} else {
		struct agp_bind b;
		if (copy_from_user(&b, arg, sizeof(b)))
			return -EFAULT;
		key = b.key;
		pg_start = b.pg_start;
	}
	struct agp_memory *mem = agp_find_mem_by_key(key);
	if (!mem)
		return -EINVAL;
	return agp_bind_memory(mem, pg_start);
}

static int agpioc_unbind(void *arg)
{
	struct agp_unbind u;
	if (copy_from_user(&u, arg, sizeof(u)))
		return -EFAULT;
	struct agp_memory *mem = agp_find_mem_by_key(u.key);
	if (!mem)
		return -EINVAL;
	return agp_unbind_memory(mem);
}

static long agp_do_ioctl(struct file *file, unsigned int cmd, unsigned long arg, bool compat)
{
	auto *priv = (struct agp_file_private *)file->private_data;
	void *uarg = (void *)arg;
	mutex_lock(&agp_fe.agp_mutex);
	long ret;
	bool acquire = cmd == AGPIOC_ACQUIRE;
	// Acquire is the one command allowed without a current controller. Handlers below rely on this
	// check, as they use current_controller without testing it.
	if (!agp_fe.current_controller && !acquire) {
		ret = -EINVAL;
		goto out;
	}
	if (agp_fe.backend_acquired && !acquire) {
		if (!ff(priv, AGP_FF_IS_CONTROLLER)) {
			ret = -EPERM;
			goto out;
		}
		// Reached by a former controller, whose flag is still set, while another process holds the
		// bridge.
		if (agp_fe.current_controller->pid != priv->my_pid) {
			ret = -EBUSY;
			goto out;
		}
	} else if (!agp_fe.backend_acquired && !acquire) {
		ret = -EBUSY;
		goto out;
	}
	switch (cmd) {
	case AGPIOC_INFO:
	case AGPIOC_INFO32:
		// Each entry point accepts only its own form of a command. A native caller sending the
		// 32-bit number, or the reverse, gets -ENOTTY, so a struct is not read with the wrong
		// layout.
		ret = cmd == (compat ? AGPIOC_INFO32 : AGPIOC_INFO) ? agpioc_info(priv, uarg, compat) : -ENOTTY;
		break;
	case AGPIOC_ACQUIRE:
		ret = agpioc_acquire(priv);
		break;
	case AGPIOC_RELEASE:
		ret = agpioc_release(priv);
		break;
	case AGPIOC_SETUP:
	case AGPIOC_SETUP32:
		ret = cmd == (compat ? AGPIOC_SETUP32 : AGPIOC_SETUP) ? agpioc_setup(uarg) : -ENOTTY;
		break;
	case AGPIOC_RESERVE:
	case AGPIOC_RESERVE32:
		ret = cmd == (compat ? AGPIOC_RESERVE32 : AGPIOC_RESERVE) ? agpioc_reserve(uarg, compat) : -ENOTTY;
		break;
	case AGPIOC_PROTECT:
	case AGPIOC_PROTECT32:
		ret = -EINVAL;
		break;
	case AGPIOC_ALLOCATE:
	case AGPIOC_ALLOCATE32:
		ret = cmd == (compat ? AGPIOC_ALLOCATE32 : AGPIOC_ALLOCATE) ? agpioc_allocate(uarg, compat) : -ENOTTY;
		break;
	case AGPIOC_DEALLOCATE:
		// The argument is the key itself and not a pointer to it.
		ret = agpioc_deallocate((int)arg);
		break;
	case AGPIOC_BIND:
	case AGPIOC_BIND32:
		ret = cmd == (compat ? AGPIOC_BIND32 : AGPIOC_BIND) ? agpioc_bind(uarg, compat) : -ENOTTY;
		break;
	case AGPIOC_UNBIND:
	case AGPIOC_UNBIND32:
		ret = cmd == (compat ? AGPIOC_UNBIND32 : AGPIOC_UNBIND) ? agpioc_unbind(uarg) : -ENOTTY;
		break;
	case AGPIOC_CHIPSET_FLUSH:
		agp_flush_chipset(agp_bridge);
		ret = 0;
		break;
	default:
		ret = -ENOTTY;
	}
out:
	mutex_unlock(&agp_fe.agp_mutex);
	return ret;
}

static long agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return agp_do_ioctl(file, cmd, arg, false);
}

static long compat_agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return agp_do_ioctl(file, cmd, arg, true);
}

// ---- open, release, mmap ----

static int agp_open(struct inode *inode, struct file *file)
{
	if (MINOR(inode->i_rdev) != AGPGART_MINOR)
		return -ENXIO;
	auto *priv = (struct agp_file_private *)kzalloc(sizeof(struct agp_file_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	mutex_lock(&agp_fe.agp_mutex);
	ff_set(priv, AGP_FF_ALLOW_CLIENT);
	priv->my_pid = current->tgid;
	if (capable(CAP_SYS_RAWIO))
		ff_set(priv, AGP_FF_ALLOW_CONTROLLER);
	// Covers a client whose segments were reserved before it opened the device.
	if (agp_find_client_by_pid(priv->my_pid)) {
		ff_set(priv, AGP_FF_IS_CLIENT);
		ff_set(priv, AGP_FF_IS_VALID);
	}
	file->private_data = priv;
	link_head(agp_fe.file_priv_list, priv);
	mutex_unlock(&agp_fe.agp_mutex);
	return 0;
}

static int agp_release(struct inode *, struct file *file)
{
	auto *priv = (struct agp_file_private *)file->private_data;
	mutex_lock(&agp_fe.agp_mutex);
	// The controller part comes first: removing the current controller also deletes its clients,
	// so the client part below runs only if a controller is still current.
	if (ff(priv, AGP_FF_IS_CONTROLLER)) {
		struct agp_controller *c = agp_find_controller_by_pid(priv->my_pid);
		if (c) {
			if (c == agp_fe.current_controller)
				agp_controller_release_current(c, priv);
			agp_remove_controller(c);
		}
	}
	if (ff(priv, AGP_FF_IS_CLIENT) && agp_fe.current_controller)
		(void)agp_remove_client(priv->my_pid);
	unlink(agp_fe.file_priv_list, priv);
	kfree(priv);
	file->private_data = nullptr;
	mutex_unlock(&agp_fe.agp_mutex);
	return 0;
}

static int agp_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *priv = (struct agp_file_private *)file->private_data;
	mutex_lock(&agp_fe.agp_mutex);
	int ret = -EPERM;
	if (!agp_fe.backend_acquired || !ff(priv, AGP_FF_IS_VALID))
		goto out;
	{
		// The inner block ends the scope of these variables before the out label, since C++
		// forbids a goto that enters a variable's scope past its initialisation.
		struct agp_kern_info kern;
		(void)agp_copy_info(agp_bridge, &kern);
		unsigned long size = vma->vm_end - vma->vm_start;
		// aper_size is in MiB, so 64 becomes 0x4000000 bytes.
		unsigned long current_size = kern.aper_size << 20;
		unsigned long offset = vma->vm_pgoff << 12;
		if (ff(priv, AGP_FF_IS_CLIENT)) {
			ret = -EINVAL;
			// Testing offset first keeps the subtraction from wrapping, and comparing size with
			// the remainder avoids an overflow in offset + size.
			if (offset > current_size || size > current_size - offset)
				goto out;
			struct agp_client *cl = agp_find_client_by_pid(current->tgid);
			ret = -EPERM;
			if (!cl)
				goto out;
			ret = -EINVAL;
			bool found = false;
			// A mapping of part of a segment does not match. A segment with pg_start 16 and
			// pg_count 256 needs offset 0x10000, length 0x100000 and the same protection.
			for (int i = 0; i < cl->num_segments; i++)
				if (cl->segments[i].pg_start == (long)(offset >> 12) &&
				    cl->segments[i].pg_count == (size >> 12) && cl->segments[i].prot == vma->vm_page_prot) {
					found = true;
					break;
				}
			if (!found)
				goto out;
		} else if (ff(priv, AGP_FF_IS_CONTROLLER)) {
			ret = -EINVAL;
			// The controller maps the whole aperture or nothing, and from its base whatever offset
			// was passed.
			if (size != current_size)
				goto out;
			offset = 0;
		} else {
			goto out;
		}
		if (kern.vm_ops) {
			vma->vm_ops = kern.vm_ops;
			// VM_DONTEXPAND keeps mremap from growing the region beyond the size checked above.
			vma->vm_flags |= VM_DONTEXPAND | VM_RESERVED;
			// Copies and splits call open; the first region is counted here.
			if (vma->vm_ops->open)
				vma->vm_ops->open(vma);
			ret = 0;
		} else {
			// Works in page frame numbers: a base of 0xe0000000 with offset 0x10000 starts at
			// frame 0xe0010. _PAGE_PCD disables caching for the mapping, and any failure is
			// reported as -EAGAIN.
			ret = remap_pfn_range(vma, vma->vm_start, (kern.aper_base + offset) >> 12, size,
					      __pgprot(vma->vm_page_prot | _PAGE_PCD))
				      ? -EAGAIN
				      : 0;
		}
	}
out:
	mutex_unlock(&agp_fe.agp_mutex);
	return ret;
}

static ssize_t agp_read(struct file *, char *, size_t, loff_t *) { return -EINVAL; }
static ssize_t agp_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

static const struct file_operations agp_fops = {
	.llseek = no_llseek,
	.read = agp_read,
	.write = agp_write,
	.unlocked_ioctl = agp_ioctl,
	.compat_ioctl = compat_agp_ioctl,
	.mmap = agp_mmap,
	.open = agp_open,
	.release = agp_release,
};

static struct miscdevice agp_miscdev = {
	.minor = AGPGART_MINOR,
	.name = "agpgart",
	.fops = &agp_fops,
};

extern "C" int agp_frontend_initialize(void)
{
	// Runs again when a bridge is added after the last one has gone, so old state is wiped. The
	// mutex lies inside agp_fe and must be initialised after the memset, and both must come before
	// misc_register, which lets processes open the device.
	memset(&agp_fe, 0, sizeof(agp_fe));
	__mutex_init(&agp_fe.agp_mutex, "&(agp_fe.agp_mutex)", nullptr);
	if (misc_register(&agp_miscdev)) {
		printk(KERN_ERR "agpgart: unable to get minor: %d\n", AGPGART_MINOR);
		return -EIO;
	}
	return 0;
}

// Undoes just the device registration; agp_fe keeps its contents until the next
// agp_frontend_initialize clears it.
extern "C" void agp_frontend_cleanup(void) { (void)misc_deregister(&agp_miscdev); }
