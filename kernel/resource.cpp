// The I/O-port and physical-address resource trees. Node memory is
// allocated before resource_lock is taken and freed after it is dropped.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/cmdline.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/seq_file.h>
#include <quarn/spinlock.h>
#include <quarn/export.h>

// Keeps claimed address ranges as trees whose siblings are sorted by start, do not overlap and lie
// inside their parent. place_resource links a node or names what is in its way, and the other
// insertion paths build on that answer: they fail, descend into the conflict, or adopt it as a
// child. Changes to the trees run under resource_lock held for writing, while the sequence walk
// holds it for reading from r_start to r_stop. A null parent marks a node as not linked, which is
// also how a root looks.
EXTERN_C_BEGIN
struct resource ioport_resource = {
	.start = 0,
	.end = 0xffff,
	.name = "PCI IO",
	.flags = IORESOURCE_IO,
};
EXPORT_SYMBOL(ioport_resource);

struct resource iomem_resource = {
	.start = 0,
	.end = ~0ull,
	.name = "PCI mem",
	.flags = IORESOURCE_MEM,
};
EXPORT_SYMBOL(iomem_resource);
EXTERN_C_END

static DEFINE_RWLOCK(resource_lock);

namespace {

// Must be a named local: an unnamed temporary would drop the lock at the end of its own statement.
class [[nodiscard]] write_guard {
public:
	write_guard() { write_lock(&resource_lock); }
	~write_guard() { write_unlock(&resource_lock); }
	write_guard(const write_guard &) = delete;
	write_guard &operator=(const write_guard &) = delete;
};

// Links res below root, or returns what it conflicts with (root itself when
// the range is inverted or leaves the root).
resource *place_resource(resource *root, resource *res)
{
	u64 start = res->start, end = res->end;
	if (end < start || start < root->start || end > root->end)
		return root;
	// p addresses the link to rewrite, so inserting before the first child needs no special case.
	resource **p = &root->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			res->sibling = tmp;
			*p = res;
			res->parent = root;
			return nullptr;
		}
		// Siblings are sorted, so the first one that neither ends before start nor begins after
		// end is the lowest conflict.
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

// Children stay attached to old and leave the tree with it. Clearing parent makes a second release
// return -EINVAL.
int unlink_resource(resource *old)
{
	if (!old->parent)
		return -EINVAL;
	for (resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

// Inserts res below parent, adopting the children it covers; returns the
// node in the way, or null when res is in the tree.
resource *insert_below(resource *parent, resource *res)
{
	resource *first, *next;
	for (;; parent = first) {
		first = place_resource(parent, res);
		if (!first)
			return nullptr;
		if (first == parent)
			return first;
		// Descend only while the conflict strictly contains res. With equal ranges the loop stops,
		// and res becomes the parent of the existing node.
		if (first->start > res->start || first->end < res->end)
			break;
		if (first->start == res->start && first->end == res->end)
			break;
	}
	// Every sibling that res touches must fit inside it; one that sticks out is returned before
	// any link changes. With children 10-1f, 20-2f and 40-4f, inserting 10-3f adopts the first
	// two, and next stops at 20-2f.
	for (next = first;; next = next->sibling) {
		if (next->start < res->start || next->end > res->end)
			return next;
		if (!next->sibling || next->sibling->start > res->end)
			break;
	}
	res->parent = parent;
	res->sibling = next->sibling;
	res->child = first;
	// Cuts the adopted run off from the siblings that now follow res.
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = res;
	if (parent->child == first) {
		parent->child = res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = res;
	}
	return nullptr;
}

} // namespace

extern "C" int request_resource(struct resource *root, struct resource *res)
{
	write_guard g;
	return place_resource(root, res) ? -EBUSY : 0;
}

extern "C" int release_resource(struct resource *res)
{
	write_guard g;
	return unlink_resource(res);
}

extern "C" int insert_resource(struct resource *parent, struct resource *res)
{
	write_guard g;
	return insert_below(parent, res) ? -EBUSY : 0;
}

// Each pass widens res over the partly overlapping node, so a later pass can adopt it: 0x100-0x1ff
// against 0x180-0x27f becomes 0x100-0x27f. If the conflict is the root, res stays out of the tree
// and the caller gets no error.
extern "C" void insert_resource_expand_to_fit(struct resource *root, struct resource *res)
{
	if (res->parent)
		return;
	write_guard g;
	for (;;) {
		resource *conflict = insert_below(root, res);
		if (!conflict || conflict == root)
			return;
		if (conflict->start < res->start)
			res->start = conflict->start;
		if (conflict->end > res->end)
			res->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", res->name, conflict->name);
	}
}

// First fit over the gaps between root's direct children. With children 0x0-0x1f and 0x30-0x3f,
// size 0x20 and align 0x10, the gap 0x20-0x2f is too short and the result is 0x40-0x5f. res gets
// its range only once a gap fits.
extern "C" int allocate_resource(struct resource *root, struct resource *res, u64 size, u64 min,
				 u64 max, u64 align, resource_align_fn alignf, void *data)
{
	if (!align)
		align = 1;
	write_guard g;
	resource *next = root->child;
	resource gap = {};
	gap.start = root->start;
	// A child at 0 has no gap before it, and next->start - 1 would wrap to the top of the range.
	if (next && next->start == 0) {
		gap.start = next->end + 1;
		next = next->sibling;
	}
	for (;;) {
		// Adjacent children give an end one below the start, which the test below rejects.
		gap.end = next ? next->start - 1 : root->end;
		if (gap.start < min)
			gap.start = min;
		if (gap.end > max)
			gap.end = max;
		u64 unaligned = gap.start;
		gap.start = ALIGN(gap.start, align);
		// The callback may move gap.start further, so the fit is tested after it.
		if (alignf)
			alignf(data, &gap, size, align);
		// A start that wrapped past the top while rounding is no candidate.
		if (gap.start >= unaligned && gap.start < gap.end && gap.end - gap.start >= size - 1) {
			res->start = gap.start;
			res->end = gap.start + size - 1;
			return place_resource(root, res) ? -EBUSY : 0;
		}
		if (!next)
			return -EBUSY;
		gap.start = next->end + 1;
		next = next->sibling;
	}
}

extern "C" int adjust_resource(struct resource *res, u64 start, u64 size)
{
	write_guard g;
	resource *parent = res->parent;
	u64 end = start + size - 1;
	if (!parent || start < parent->start || end > parent->end)
		return -EBUSY;
	// The new range must still cover the children.
	for (resource *c = res->child; c; c = c->sibling)
		if (c->start < start || c->end > end)
			return -EBUSY;
	if (res->sibling && res->sibling->start <= end)
		return -EBUSY;
	// Siblings are sorted, so checking the two direct neighbours is enough. The predecessor has to
	// be searched for because links run forward only.
	resource *prev = parent->child;
	if (prev != res) {
		while (prev->sibling != res)
			prev = prev->sibling;
		if (start <= prev->end)
			return -EBUSY;
	}
	res->start = start;
	res->end = end;
	return 0;
}

// A size-aligned 0x1000-0x1fff yields 0x1000. Neither flag, or both together, yields 0.
extern "C" u64 resource_alignment(const struct resource *res)
{
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return res->end - res->start + 1;
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

// Descends through conflicts that are not busy, so a driver's claim lands below the device's
// range: 0x20-0x27 goes inside a non-busy 0x00-0xff. A range that only partly overlaps such a node
// fails on the next pass, where place_resource returns the node itself as the parent.
extern "C" struct resource *__request_region(struct resource *parent, u64 start, u64 n,
					     const char *name)
{
	resource *res = (resource *)kzalloc(sizeof(*res), GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = IORESOURCE_BUSY;
	{
		write_guard g;
		for (;;) {
			resource *conflict = place_resource(parent, res);
			if (!conflict)
				return res;
			if (conflict == parent || (conflict->flags & IORESOURCE_BUSY))
				break;
			parent = conflict;
		}
	}
	kfree(res);
	return nullptr;
}

// Descends like __request_region; a busy node must match the range exactly, otherwise nothing is
// removed and the warning is printed.
extern "C" void __release_region(struct resource *parent, u64 start, u64 n)
{
	u64 end = start + n - 1;
	resource *found = nullptr;
	{
		write_guard g;
		resource **p = &parent->child;
		while (resource *res = *p) {
			if (res->start <= start && res->end >= end) {
				if (!(res->flags & IORESOURCE_BUSY)) {
					p = &res->child;
					continue;
				}
				if (res->start != start || res->end != end)
					break;
				*p = res->sibling;
				found = res;
				break;
			}
			p = &res->sibling;
		}
	}
	if (found) {
		kfree(found);
		return;
	}
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
	       (unsigned long long)start, (unsigned long long)end);
}

// Claims the range and gives it back at once, so a 0 result reserves nothing.
extern "C" int __check_region(struct resource *parent, u64 start, u64 n)
{
	resource *res = __request_region(parent, start, n, "check-region");
	if (!res)
		return -EBUSY;
	(void)release_resource(res);
	kfree(res);
	return 0;
}

// "reserve=start,count[,start,count...]": keeps ranges away from drivers.
#define MAX_RESERVE 4
static struct resource reserve_res[MAX_RESERVE];
// Counts the filled slots and indexes the next free one; a refused request leaves it unchanged, so
// its slot is reused.
static int reserved;

extern "C" int __init reserve_setup(char *str)
{
	for (;;) {
		int start, count;
		// A result of 2 means a number followed by a comma, so a start without a count ends the
		// parsing.
		if (get_option(&str, &start) != 2)
			break;
		if (get_option(&str, &count) == 0)
			break;
		// Further pairs are still parsed but dropped.
		if (reserved >= MAX_RESERVE)
			continue;
		resource *res = &reserve_res[reserved];
		*res = {};
		res->name = "reserved";
		// The cast keeps a start with its top bit set from being sign-extended to 64 bits.
		res->start = (unsigned int)start;
		res->end = res->start + (unsigned int)count - 1;
		res->flags = IORESOURCE_BUSY;
		resource *root = res->start >= 0x10000 ? &iomem_resource : &ioport_resource;
		if (request_resource(root, res) == 0)
			reserved++;
	}
	return 1;
}
__setup("reserve=", reserve_setup);

// /proc/ioports and /proc/iomem: the tree in order, each range indented by
// its depth below the root the file shows (the sequence's private pointer).
static constexpr int max_iores_level = 5;

// Pre-order step: the child first, then the sibling, then the sibling of the nearest ancestor that
// has one. Climbing ends at the root, whose null sibling ends the walk.
static void *r_next(struct seq_file *m, void *v, s64 *pos)
{
	auto *p = static_cast<struct resource *>(v);
	(*pos)++;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// Replays *pos steps from the first child, as the tree may have changed since the previous read.
// The lock stays held even when null is returned, and r_stop drops it.
static void *r_start(struct seq_file *m, s64 *pos)
{
	auto *p = static_cast<struct resource *>(m->priv);
	s64 l = 0;
	read_lock(&resource_lock);
	for (p = p->child; p && l < *pos; p = static_cast<struct resource *>(r_next(m, p, &l)))
		;
	return p;
}

static void r_stop(struct seq_file *m, void *v) { read_unlock(&resource_lock); }

static int r_show(struct seq_file *m, void *v)
{
	auto *root = static_cast<struct resource *>(m->priv);
	auto *r = static_cast<struct resource *>(v);
	// The port tree ends at 0xffff and prints four digits; eight is a minimum, so larger addresses
	// print in full.
	int width = root->end < 0x10000 ? 4 : 8;
	int depth = 0;
	// Direct children of the root get depth 0; the indent stops growing at five levels, or ten
	// spaces.
	for (struct resource *p = r; depth < max_iores_level; depth++, p = p->parent)
		if (p->parent == root)
			break;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start, width,
		   (unsigned long long)r->end, r->name ? r->name : "<BAD>");
	return 0;
}

const struct seq_operations resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};
