// Managed resources: records a driver ties to its device, given back
// newest first when the driver goes or its probe fails, and groups of
// them that can be given back on their own.
#define MODULE_PARAM_PREFIX "devres."
#include "base.h"
#include <quarn/irq.h>
#include <quarn/bug.h>
#include <quarn/devres.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/export.h>

namespace {

// Heads every managed resource with a node that links it into its device's devres_head list in
// order of registration. __devres_alloc places the node before the caller's bytes and hands out
// only those bytes; devres_add links the record, and to_dr leads back from the bytes to the node.
// The release pointer is both the callback that release_nodes runs and the key by which lookups
// tell kinds of record apart. dev->devres_lock guards the list, but callbacks run after it is
// dropped. The devm_ and dmam_ functions pair a real resource with such a record.
struct devres_node {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

struct devres {
	struct devres_node node;
	// The caller's part, aligned for anything it may hold.
	alignas(8) unsigned char data[];
};

// These two do nothing when called; their addresses mark a node as the opening or closing end of a
// group.
void group_open_release(struct device *dev, void *res) {}
void group_close_release(struct device *dev, void *res) {}

struct devres_group {
	struct devres_node node[2]; // the opening and the closing marker
	void *id;
	// Scratch count for remove_nodes: how many of the group's two markers lie in the range being
	// released. It means nothing between calls.
	int color;
};
// Each node takes 40 bytes (16 for the links, 8 each for release, name and size), so two nodes, an
// 8-byte id, a 4-byte color and 4 bytes of padding make 96.
static_assert(sizeof(struct devres_group) == 96, "a group is one 96-byte allocation");

// Valid only for a pointer that came from __devres_alloc; for any other the subtraction lands in
// foreign memory.
struct devres *to_dr(void *res)
{
	return reinterpret_cast<struct devres *>(static_cast<unsigned char *>(res) - offsetof(struct devres, data));
}

// Tells markers from ordinary records by the release pointer alone, and returns null for an
// ordinary record. The index must fit the marker, or container_of would miss the start of the
// group by one node.
struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

int devres_log;

void devres_note(struct device *dev, struct devres_node *node, const char *op)
{
	if (devres_log)
		printk(KERN_ERR "%s %s: DEVRES %3s %p %s (%lu bytes)\n", dev_driver_string(dev), dev_name(dev), op,
		       node, node->name, (unsigned long)node->size);
}

// The caller holds devres_lock, and the node must not be on a list already. Adding at the tail
// keeps the list oldest first, which the release order depends on.
void add_dr(struct device *dev, struct devres_node *node)
{
	devres_note(dev, node, "ADD");
	list_add_tail(&node->entry, &dev->devres_head);
}

// The caller holds devres_lock. The walk runs backwards, so of several fitting records the newest
// wins; a null match accepts the first one with the right release.
struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry)
	{
		auto *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

// Moves what lies wholly in [first, end) to todo; the lock is held.
int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	struct list_head *cur = first;
	while (cur != end) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		cur = cur->next;
		if (struct devres_group *grp = node_to_group(node)) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;
	// Second pass: only markers are left between first and end, so node_to_group cannot return
	// null here.
	cur = first;
	while (cur != end) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		grp->color++;
		// A group still open has no closing marker on the list. Its opening marker counts for
		// both, so the group is taken as ending inside the range.
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		// Take the list A< r1 B< r2 A> B> and release A: r1 and r2 move in the first pass, A
		// reaches 2 and goes, while B reaches only 1, so both its markers stay on the list.
		if (grp->color == 2) {
			// Wholly inside: the group goes with its opening marker.
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

// Entered with devres_lock held and returns with it dropped; flags is what the caller's
// spin_lock_irqsave saved.
int release_nodes(struct device *dev, struct list_head *first, struct list_head *end, unsigned long flags)
{
	LIST_HEAD(todo);
	const int cnt = remove_nodes(dev, first, end, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	while (!list_empty(&todo)) {
		// Taking from the tail gives back the newest resource first, so something built on an
		// older resource goes before it. Group markers were appended last and therefore come off
		// before the resources.
		struct devres_node *node = list_entry(todo.prev, struct devres_node, entry);
		list_del(&node->entry);
		devres_note(dev, node, "REL");
		node->release(dev, container_of(node, struct devres, node)->data);
		kfree(node_to_group(node) ? (void *)node_to_group(node) : (void *)node);
	}
	return cnt;
}

// The caller holds devres_lock. With an id, the newest group of that id is found, open or closed;
// with a null id, the newest group that is still open.
struct devres_group *find_group(struct device *dev, void *id)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry)
	{
		if (node->release != group_open_release)
			continue;
		struct devres_group *grp = container_of(node, struct devres_group, node[0]);
		if (id ? grp->id == id : list_empty(&grp->node[1].entry))
			return grp;
	}
	return nullptr;
}

// Nothing to do: the managed memory is the record's own data and goes with the kfree in
// release_nodes.
void devm_kzalloc_release(struct device *dev, void *res) {}
int devm_kzalloc_match(struct device *dev, void *res, void *data) { return res == data; }

// 16 bytes: the line and the handler's cookie.
struct irq_devres {
	u32 irq;
	void *dev_id;
};

void devm_irq_release(struct device *dev, void *res)
{
	auto *r = static_cast<struct irq_devres *>(res);
	free_irq(r->irq, r->dev_id);
}

int devm_irq_match(struct device *dev, void *res, void *data)
{
	auto *r = static_cast<struct irq_devres *>(res), *want = static_cast<struct irq_devres *>(data);
	return r->irq == want->irq && r->dev_id == want->dev_id;
}

struct dma_devres {
	u64 size;
	void *vaddr;
	dma_addr_t dma_handle;
};

void dmam_coherent_release(struct device *dev, void *res)
{
	auto *d = static_cast<struct dma_devres *>(res);
	dma_free_coherent(dev, d->size, d->vaddr, d->dma_handle);
}
// A function of its own, so that its address differs: a buffer recorded as noncoherent is not
// found by a search for a coherent one.
void dmam_noncoherent_release(struct device *dev, void *res) { dmam_coherent_release(dev, res); }

struct dma_devres_key {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
};

// The address alone identifies the buffer. A different size or handle is reported in the log, yet
// the record still matches and gets removed.
int dmam_match(struct device *dev, void *res, void *match_data)
{
	auto *d = static_cast<struct dma_devres *>(res);
	auto *k = static_cast<struct dma_devres_key *>(match_data);
	if (d->vaddr != k->vaddr)
		return 0;
	if (d->size != k->size || d->dma_handle != k->dma_handle)
		printk(KERN_WARNING "WARNING: at drivers/base/dma-mapping:41 dmam_match: %s: size or handle differs\n",
		       dev_name(dev));
	return 1;
}

void *dmam_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, dr_release_t release,
		 const char *name)
{
	// The record is allocated before the buffer, so once the buffer exists no later step can fail
	// and leave it unmanaged.
	auto *dr = static_cast<struct dma_devres *>(__devres_alloc(release, sizeof(struct dma_devres), gfp, name));
	if (!dr)
		return nullptr;
	void *vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->size = size;
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	devres_add(dev, dr);
	return vaddr;
}

void dmam_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, dr_release_t release)
{
	struct dma_devres_key key = {size, vaddr, dma_handle};
	dma_free_coherent(dev, size, vaddr, dma_handle);
	if (devres_destroy(dev, release, dmam_match, &key))
		printk(KERN_WARNING "WARNING: at drivers/base/dma-mapping:102 dmam_free: %s: no managed buffer at %p\n",
		       dev_name(dev), vaddr);
}

} // namespace

// Mode 0644 lets the logging be switched while the system runs; devres_note tests the variable at
// each call.
module_param_named(log, devres_log, int, 0644);

EXTERN_C_BEGIN

void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name)
{
	// kzalloc also clears the caller's part, which is what makes devm_kzalloc return zeroed
	// memory.
	auto *dr = static_cast<struct devres *>(kzalloc(sizeof(struct devres) + size, gfp));
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	dr->node.name = name;
	dr->node.size = size;
	return dr->data;
}

// Frees without unlinking and without calling release, so the record must not be on a device's
// list. Null is accepted.
void devres_free(void *res)
{
	if (res)
		kfree(to_dr(res));
}

void devres_add(struct device *dev, void *res)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &to_dr(res)->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// The record stays on the list and the lock is dropped before returning, so the pointer is good
// only as long as nobody releases or removes the record.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres *dr = find_dr(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

// Search and insertion happen under one hold of the lock, so two callers racing with the same key
// end up sharing one record. new_res is used up either way: it is added when nothing matches, and
// freed when an older record does. Callers must go on with the returned pointer.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = to_dr(new_res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_dr(dev, &new_dr->node);
		dr = new_dr;
		new_dr = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (new_dr)
		devres_free(new_dr->data);
	return dr->data;
}

// Ownership passes to the caller, who must hand the data to devres_free; release is not called.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres *dr = find_dr(dev, release, match, match_data);
	if (dr) {
		list_del_init(&dr->node.entry);
		devres_note(dev, &dr->node, "REM");
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

// Drops the record without running its release. The resource behind it has to be given back by the
// caller, as devm_free_irq does.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release_device(struct device *dev)
{
	// A device never initialised has no list to walk.
	if (!dev->devres_head.next)
		return -ENODEV;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	// From the first entry up to the list head itself means the whole list. release_nodes drops
	// the lock taken here and returns the number of resources released.
	return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = static_cast<struct devres_group *>(kzalloc(sizeof(struct devres_group), gfp));
	if (!grp)
		return nullptr;
	grp->node[0].release = group_open_release;
	grp->node[1].release = group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	// The closing marker points to itself until the group is closed; an empty entry here is how
	// the other functions recognise an open group.
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->node[0].name = "grp<";
	grp->node[1].name = "grp>";
	// Without an id the group's own address serves, which is unique while the group lives. The
	// caller needs the returned value to name the group later.
	grp->id = id ? id : grp;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &grp->node[0]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres_group *grp = find_group(dev, id);
	// The marker goes to the tail, so the group covers whatever was added since it was opened.
	if (grp)
		add_dr(dev, &grp->node[1]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (!grp)
		printk(KERN_WARNING "WARNING: at drivers/base/devres:517 devres_close_group: %s: no such group\n",
		       dev_name(dev));
}

// Only the markers go. The resources inside stay on the list and are released with the device or
// with a surrounding group.
void devres_remove_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres_group *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		// For a group that was never closed this entry links only to itself, and unlinking it
		// changes nothing.
		list_del_init(&grp->node[1].entry);
		devres_note(dev, &grp->node[0], "REM");
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (grp)
		kfree(grp);
	else
		printk(KERN_WARNING "WARNING: at drivers/base/devres:545 devres_remove_group: %s: no such group\n",
		       dev_name(dev));
}

int devres_release_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres_group *grp = find_group(dev, id);
	if (grp) {
		struct list_head *first = &grp->node[0].entry;
		// The end is exclusive: the entry after the closing marker, or the list head if the group
		// is still open, which takes in everything added since.
		struct list_head *end = list_empty(&grp->node[1].entry) ? &dev->devres_head : grp->node[1].entry.next;
		return release_nodes(dev, first, end, flags);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	printk(KERN_WARNING "WARNING: at drivers/base/devres:583 devres_release_group: %s: no such group\n",
	       dev_name(dev));
	return 0;
}

void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *res = __devres_alloc(devm_kzalloc_release, size, gfp, "devm_kzalloc_release");
	if (res)
		devres_add(dev, res);
	return res;
}

// p must be the very pointer devm_kzalloc returned for this device; any other is reported in the
// log and not freed.
void devm_kfree(struct device *dev, void *p)
{
	if (devres_destroy(dev, devm_kzalloc_release, devm_kzalloc_match, p))
		printk(KERN_WARNING "WARNING: at drivers/base/devres:644 devm_kfree: %s: %p is not managed\n",
		       dev_name(dev), p);
}

int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
		     const char *devname, void *dev_id)
{
	auto *r = static_cast<struct irq_devres *>(
		__devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL, "devm_irq_release"));
	if (!r)
		return -ENOMEM;
	// With the record already in hand, a refused interrupt only needs that record freed; it has
	// not been added to the device yet.
	if (int err = request_irq(irq, handler, irqflags, devname, dev_id); err) {
		devres_free(r);
		return err;
	}
	r->irq = irq;
	r->dev_id = dev_id;
	devres_add(dev, r);
	return 0;
}
EXPORT_SYMBOL(devm_request_irq);

// irq and dev_id must both equal those of the request. WARN_ON fires when the device has no such
// record.
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match = {irq, dev_id};
	free_irq(irq, dev_id);
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
}
EXPORT_SYMBOL(devm_free_irq);

// A claimed range of a resource tree, given back with the device's driver.
struct region_devres {
	struct resource *parent;
	u64 start;
	u64 n;
};

static void devm_region_release(struct device *dev, void *res)
{
	auto *r = static_cast<struct region_devres *>(res);
	__release_region(r->parent, r->start, r->n);
}

// Parent, start and length must all agree, so a part of a claimed range cannot be given back on
// its own.
static int devm_region_match(struct device *dev, void *res, void *match_data)
{
	auto *r = static_cast<struct region_devres *>(res), *m = static_cast<struct region_devres *>(match_data);
	return r->parent == m->parent && r->start == m->start && r->n == m->n;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, u64 start, u64 n,
				       const char *name)
{
	auto *r = static_cast<struct region_devres *>(
		__devres_alloc(devm_region_release, sizeof(struct region_devres), GFP_KERNEL, "devm_region_release"));
	if (!r)
		return nullptr;
	// A null result means the range could not be claimed; the unused record is freed and the
	// caller gets null, the same answer as for lack of memory.
	struct resource *res = __request_region(parent, start, n, name);
	if (!res) {
		devres_free(r);
		return nullptr;
	}
	*r = {parent, start, n};
	devres_add(dev, r);
	return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, u64 start, u64 n)
{
	struct region_devres match = {parent, start, n};
	__release_region(parent, start, n);
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release, "dmam_coherent_release");
}

void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release, "dmam_noncoherent_release");
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, size, vaddr, dma_handle, dmam_coherent_release);
}

void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, size, vaddr, dma_handle, dmam_noncoherent_release);
}

EXTERN_C_END
