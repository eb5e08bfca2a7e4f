// Huge-page pools: one per page size, grown and shrunk by the sysctl and
// sysfs files, filled at boot, and lent out beyond their persistent size
// as surplus pages up to the overcommit limit. Reservations taken when a
// mapping is made keep a later fault from finding the pool empty.
#include <quarn/hugetlb.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/cmdline.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/sysfs.h>
#include <quarn/vmstat.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "hugetlb_internal.h"

// Keeps one hstate per huge-page size and moves pages between its free list, the buddy allocator
// and the faults that use them. A page enters through alloc_pool_page, alloc_surplus_page or
// gather_boot_pages, leaves the free list through dequeue_free, and comes back through
// hugetlb_page_release, the destructor stored in the page itself. That destructor decides under
// huge_pool_lock whether the page is filed again or given back as surplus. Reservations are only a
// count, held against the free pages by hugetlb_acct_pages and used up by
// hugetlb_dequeue_for_fault. At boot the command-line handlers run first and only record or
// preallocate; hugetlb_boot_init then picks the default pool and fills the rest.
EXTERN_C_BEGIN
struct hstate hstates[HUGE_MAX_HSTATE];
// The number of registered pools: entries of hstates below it are set up, and HUGE_MAX_HSTATE is
// the bound. It is zero until the first hugetlb_add_pool, which the statistics and the hugepages=
// handler test for.
unsigned int hugetlb_max_hstate;
// This and nr_overcommit_huge_pages mirror the default pool's own fields, so whatever changes
// those fields for the default pool must update the mirror too.
unsigned long max_huge_pages;
unsigned long nr_overcommit_huge_pages;
int hugepages_treat_as_movable;
int sysctl_hugetlb_shm_group;
EXTERN_C_END

static unsigned int default_hstate_idx;
// hugepages= before any hugepagesz=: the default pool's size.
static unsigned long default_hstate_max_huge_pages;
// Zero unless default_hugepagesz= was given; hugetlb_boot_init looks it up once the pools are
// registered.
static unsigned long default_hstate_size;
// The pool added last, to which a following hugepages= applies.
static struct hstate *parsed_hstate;

// Counts and free lists of every pool.
static DEFINE_SPINLOCK(huge_pool_lock);
static constexpr gfp_t huge_gfp_user = GFP_USER | __GFP_HIGHMEM;
static_assert(huge_gfp_user == 0x200d2 && GFP_HIGHUSER_MOVABLE == 0x1200d2);
static gfp_t huge_alloc_flags = huge_gfp_user;

// Gigantic pages taken from the boot allocator, made pool pages at boot.
struct huge_boot_page {
	// The record lies in the first bytes of the gigantic page it describes, so it is gone once
	// that page is put to use.
	struct list_head link;
	struct hstate *hstate;
};
static LIST_HEAD(huge_boot_pages);

// Pages the pool keeps for good. Surplus pages are part of nr_huge_pages, so 10 pages with 3
// surplus are 7 persistent ones.
static unsigned long persistent_huge_pages(const struct hstate *h)
{
	return h->nr_huge_pages - h->surplus_huge_pages;
}

struct hstate *hugetlb_default_hstate(void) { return &hstates[default_hstate_idx]; }

struct hstate *hugetlb_size_to_hstate(unsigned long size)
{
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		if (huge_page_size(&hstates[i]) == size)
			return &hstates[i];
	return nullptr;
}

static struct hstate *page_hstate(struct page *page)
{
	// The order recorded in the compound page is the only link back to its pool, so it must be set
	// before the page can be released.
	unsigned int order = compound_order(page);
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		if (hstates[i].order == order)
			return &hstates[i];
	return hugetlb_default_hstate();
}

// --- Pool pages (huge_pool_lock held unless said) ---

static void set_huge_destructor(struct page *page)
{
	// The destructor lives in the second page record of the compound page; dropping the last
	// reference to the page runs it.
	page[1].lru.next = (struct list_head *)(void *)hugetlb_page_release;
}

static void enqueue_free(struct hstate *h, struct page *page)
{
	// Unmapping may have marked the page dirty, and the mark must not follow it to its next user.
	ClearPageDirty(page);
	// Added at the head, where dequeue_free also takes from, so the page freed last is reused
	// first.
	list_add(&page->lru, &h->hugepage_freelists[0]);
	h->free_huge_pages++;
	h->free_huge_pages_node[0]++;
}

static struct page *dequeue_free(struct hstate *h)
{
	if (list_empty(&h->hugepage_freelists[0]))
		return nullptr;
	struct page *page = list_first_entry(&h->hugepage_freelists[0], struct page, lru);
	list_del(&page->lru);
	h->free_huge_pages--;
	h->free_huge_pages_node[0]--;
	return page;
}

static void release_to_buddy(struct hstate *h, struct page *page)
{
	// The caller has already taken the page off the free list; only the totals are lowered here,
	// and a surplus page's surplus counts are the caller's to lower.
	h->nr_huge_pages--;
	h->nr_huge_pages_node[0]--;
	unsigned long pfn = page_to_pfn(page);
	for (unsigned long i = 0; i < huge_pages_per_huge_page(h); i++) {
		struct page *p = pfn_to_page(pfn + i);
		p->flags &= ~0x1c57ul; // locked error referenced dirty active reserved private writeback
	}
	// Without this change of destructor, the free below would run hugetlb_page_release and bring
	// the page back to the pool.
	page[1].lru.next = (struct list_head *)(void *)compound_page_free;
	// Pool pages rest at count 0, so one reference is made for __free_pages to drop.
	set_page_count(page, 1);
	__free_pages(page, h->order);
}

// Takes huge_pool_lock itself, so it must be called without it and with the page's count already
// at 0. That holds for put_page's last drop and for the direct call in gather_surplus_pages.
void hugetlb_page_release(struct page *page)
{
	struct hstate *h = page_hstate(page);
	// The fault path stored the mapping here when it charged the quota; a page never handed to a
	// fault has null and owes nothing. It is read and cleared before the page is filed, since
	// another fault may take the page as soon as the lock goes.
	auto *mapping = (struct address_space *)page_private(page);
	set_page_private(page, 0);
	BUG_ON(page_count(page));
	INIT_LIST_HEAD(&page->lru);
	{
		spin_guard g(huge_pool_lock);
		// While there is surplus, any freed page pays it off, whichever page was allocated as
		// surplus. Gigantic pages cannot go to the buddy allocator, so they always return to the
		// free list.
		if (h->surplus_huge_pages_node[0] && !hstate_is_gigantic(h)) {
			release_to_buddy(h, page);
			h->surplus_huge_pages--;
			h->surplus_huge_pages_node[0]--;
		} else {
			enqueue_free(h, page);
		}
	}
	if (mapping)
		hugetlbfs_quota_return(mapping, 1);
}

static gfp_t pool_gfp(void) { return READ_ONCE(huge_alloc_flags) | __GFP_COMP | __GFP_REPEAT | __GFP_NOWARN; }

// Lock not held: one more persistent page. 1 or 0.
static int alloc_pool_page(struct hstate *h)
{
	if (hstate_is_gigantic(h))
		return 0;
	struct page *page = alloc_pages(pool_gfp() | __GFP_THISNODE, h->order);
	if (!page) {
		count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
		return 0;
	}
	count_vm_event(HTLB_BUDDY_PGALLOC);
	set_huge_destructor(page);
	{
		spin_guard g(huge_pool_lock);
		h->nr_huge_pages++;
		h->nr_huge_pages_node[0]++;
	}
	// If surplus exists at this moment, the destructor gives the page to the buddy allocator and
	// lowers the surplus instead. The persistent size grows by one either way: 5 pages with 1
	// surplus become 6 with 1, then 5 with 0, so 4 persistent turn into 5.
	put_page(page); // the destructor files it as free
	return 1;
}

// Lock not held: a surplus page with count 0, counted in the pool, or null.
static struct page *alloc_surplus_page(struct hstate *h)
{
	if (hstate_is_gigantic(h))
		return nullptr;
	{
		spin_guard g(huge_pool_lock);
		// The totals are raised before the lock is dropped to allocate, so that callers racing
		// here cannot together pass the overcommit limit. A failed allocation takes them back. The
		// node counts move only once the page exists, so the totals may briefly run ahead of them.
		if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages)
			return nullptr;
		h->nr_huge_pages++;
		h->surplus_huge_pages++;
	}
	struct page *page = alloc_pages(pool_gfp(), h->order);
	spin_guard g(huge_pool_lock);
	if (!page) {
		h->nr_huge_pages--;
		h->surplus_huge_pages--;
		count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
		return nullptr;
	}
	set_huge_destructor(page);
	// The page is not filed or handed out yet; count 0 is what both enqueue_free's list and
	// hugetlb_page_release expect.
	set_page_count(page, 0);
	h->nr_huge_pages_node[0]++;
	h->surplus_huge_pages_node[0]++;
	count_vm_event(HTLB_BUDDY_PGALLOC);
	return page;
}

// Relabels one page between persistent and surplus without moving memory: delta is -1 or 1, and
// nr_huge_pages stays as it is. Returns 0 when there is no surplus to take back, or when all pages
// are surplus already.
static int adjust_surplus(struct hstate *h, int delta)
{
	if (delta < 0 && !h->surplus_huge_pages_node[0])
		return 0;
	if (delta > 0 && h->surplus_huge_pages_node[0] >= h->nr_huge_pages_node[0])
		return 0;
	h->surplus_huge_pages += (unsigned long)(long)delta;
	h->surplus_huge_pages_node[0] += (unsigned int)delta;
	return 1;
}

// Returns the persistent size reached, which may differ from count, and callers store that as the
// new maximum. Growing first turns surplus pages persistent, then allocates. Shrinking frees what
// it can and marks the remainder surplus.
unsigned long hugetlb_set_pool_size(struct hstate *h, unsigned long count)
{
	if (hstate_is_gigantic(h))
		return h->max_huge_pages;
	spin_lock(&huge_pool_lock);
	while (h->surplus_huge_pages && count > persistent_huge_pages(h))
		if (!adjust_surplus(h, -1))
			break;
	while (count > persistent_huge_pages(h)) {
		// Allocation may sleep and takes the lock itself, so it runs unlocked; the loop condition
		// then reads the size afresh, as others may have changed it.
		spin_unlock(&huge_pool_lock);
		int ok = alloc_pool_page(h);
		spin_lock(&huge_pool_lock);
		if (!ok)
			goto out;
	}
	{
		// Pages in use or promised stay; the rest of the excess leaves now
		// or, once freed, as surplus.
		unsigned long min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
		if (min_count < count)
			min_count = count;
		while (min_count < persistent_huge_pages(h)) {
			struct page *page = dequeue_free(h);
			if (!page)
				break;
			release_to_buddy(h, page);
		}
		while (count < persistent_huge_pages(h))
			if (!adjust_surplus(h, 1))
				break;
	}
out:
	unsigned long ret = persistent_huge_pages(h);
	spin_unlock(&huge_pool_lock);
	return ret;
}

// Lock held: gives back n reservations and as many free surplus pages.
static void return_unused_surplus(struct hstate *h, unsigned long n)
{
	h->resv_huge_pages -= n;
	if (hstate_is_gigantic(h))
		return;
	// At most n pages go, and never more than the surplus: with n 3 and surplus 2, two are freed
	// and the third stays in the pool as an unreserved free page.
	unsigned long nr = n < h->surplus_huge_pages ? n : h->surplus_huge_pages;
	while (nr--) {
		if (!h->surplus_huge_pages_node[0])
			break;
		struct page *page = dequeue_free(h);
		if (!page)
			break;
		release_to_buddy(h, page);
		h->surplus_huge_pages--;
		h->surplus_huge_pages_node[0]--;
	}
}

// Lock held, dropped while allocating: enough free pages for delta more
// reservations, all or nothing.
static int gather_surplus_pages(struct hstate *h, long delta)
{
	// The shortfall once delta is added: with 3 reserved, 5 free and delta 4 it is 3 + 4 - 5 = 2.
	// At zero or below, the free pages suffice and only the count changes.
	long needed = (long)h->resv_huge_pages + delta - (long)h->free_huge_pages;
	if (needed <= 0) {
		h->resv_huge_pages += (unsigned long)delta;
		return 0;
	}
	LIST_HEAD(got);
	long allocated = 0;
	int ret = -ENOMEM;
	for (;;) {
		spin_unlock(&huge_pool_lock);
		for (long i = 0; i < needed; i++) {
			struct page *page = alloc_surplus_page(h);
			if (!page) {
				spin_lock(&huge_pool_lock);
				// With needed at 0 the settling loop files nothing, so every page gathered so far
				// is released again and no reservation is added.
				needed = 0;
				goto settle;
			}
			list_add(&page->lru, &got);
		}
		allocated += needed;
		spin_lock(&huge_pool_lock);
		// Free pages and reservations may have changed while the lock was dropped, so the
		// shortfall is worked out again, and another round allocates whatever is still missing.
		needed = (long)h->resv_huge_pages + delta - ((long)h->free_huge_pages + allocated);
		if (needed <= 0)
			break;
	}
	// Now the number of gathered pages really wanted. If 2 were allocated and one more page came
	// free meanwhile, needed was -1 and becomes 1: one page is filed and the other released below.
	needed += allocated;
	h->resv_huge_pages += (unsigned long)delta;
	ret = 0;
settle:
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &got, lru) {
		if (--needed < 0)
			break;
		list_del(&page->lru);
		enqueue_free(h, page);
	}
	if (!list_empty(&got)) {
		// hugetlb_page_release takes the lock, so it is dropped around the loop; got is local, so
		// nobody else can reach its pages.
		spin_unlock(&huge_pool_lock);
		list_for_each_entry_safe(page, tmp, &got, lru) {
			list_del(&page->lru);
			hugetlb_page_release(page);
		}
		spin_lock(&huge_pool_lock);
	}
	return ret;
}

// Positive delta reserves pages, all or none, and negative delta gives reservations back; zero
// does nothing. The lock may be dropped and retaken inside, so nothing read before the gathering
// holds after it.
int hugetlb_acct_pages(struct hstate *h, long delta)
{
	spin_guard g(huge_pool_lock);
	if (delta > 0) {
		if (gather_surplus_pages(h, delta) < 0)
			return -ENOMEM;
		// The reservation has already been counted at this point, so refusing it must undo it,
		// along with surplus pages that may have been allocated for it.
		if ((unsigned long)delta > h->free_huge_pages_node[0]) {
			return_unused_surplus(h, (unsigned long)delta);
			return -ENOMEM;
		}
	}
	if (delta < 0)
		return_unused_surplus(h, (unsigned long)-delta);
	return 0;
}

// Lock not held: a free page for a fault, or null when the pool cannot
// spare one without breaking a reservation.
struct page *hugetlb_dequeue_for_fault(struct hstate *h, bool has_reserves, bool avoid_reserve, bool noreserve)
{
	spin_guard g(huge_pool_lock);
	// When free equals reserved, each free page is promised to someone. A fault without a
	// reservation, or one told not to use it, must then go without; with 5 free and 4 reserved it
	// may take one.
	if ((!has_reserves || avoid_reserve) && h->free_huge_pages == h->resv_huge_pages)
		return nullptr;
	struct page *page = dequeue_free(h);
	// Only a fault that uses its own reservation lowers the count. The page is returned with count
	// 0, and the caller sets its first reference.
	if (page && !avoid_reserve && has_reserves && !noreserve)
		h->resv_huge_pages--;
	return page;
}

struct page *hugetlb_alloc_surplus_page(struct hstate *h) { return alloc_surplus_page(h); }

// --- Statistics ---

unsigned long hugetlb_total_page_count(void)
{
	if (!hugetlb_max_hstate)
		return 0;
	struct hstate *h = hugetlb_default_hstate();
	return h->nr_huge_pages * huge_pages_per_huge_page(h);
}

int hugetlb_meminfo_lines(char *buf)
{
	if (!hugetlb_max_hstate)
		return 0;
	struct hstate *h = hugetlb_default_hstate();
	// The counts are read without the lock, so the lines may show slightly different moments. The
	// size is in kB from 4 kB base pages: order 9 gives 4 << 9 = 2048.
	return sprintf(buf,
		       "HugePages_Total: %5lu\nHugePages_Free:  %5lu\nHugePages_Rsvd:  %5lu\n"
		       "HugePages_Surp:  %5lu\nHugepagesize:    %5lu kB\n",
		       h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
		       4ul << h->order);
}

int hugetlb_node_meminfo_lines(int nid, char *buf)
{
	if (!hugetlb_max_hstate)
		return 0;
	struct hstate *h = hugetlb_default_hstate();
	return sprintf(buf, "Node %d HugePages_Total: %5u\nNode %d HugePages_Free:  %5u\nNode %d HugePages_Surp:  %5u\n",
		       nid, h->nr_huge_pages_node[0], nid, h->free_huge_pages_node[0], nid,
		       h->surplus_huge_pages_node[0]);
}

// --- Sysctls (the default pool) ---

int hugetlb_pool_sysctl(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			long long *ppos)
{
	struct hstate *h = hugetlb_default_hstate();
	unsigned long tmp = h->max_huge_pages;
	// The table is copied and pointed at a local value, so that a write is parsed in full before
	// the pool is touched, and a failed parse changes nothing.
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	if (int err = proc_doulongvec_minmax(&t, write, filp, buffer, lenp, ppos); err)
		return err;
	// Stores the size actually reached rather than the one asked for, so a later read shows what
	// the pool got.
	if (write)
		max_huge_pages = h->max_huge_pages = hugetlb_set_pool_size(h, tmp);
	return 0;
}

int hugetlb_overcommit_sysctl(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			      long long *ppos)
{
	struct hstate *h = hugetlb_default_hstate();
	unsigned long tmp = h->nr_overcommit_huge_pages;
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	if (int err = proc_doulongvec_minmax(&t, write, filp, buffer, lenp, ppos); err)
		return err;
	if (write) {
		spin_guard g(huge_pool_lock);
		nr_overcommit_huge_pages = h->nr_overcommit_huge_pages = tmp;
	}
	return 0;
}

int hugetlb_movable_sysctl(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			   long long *ppos)
{
	if (int err = proc_dointvec(table, write, filp, buffer, lenp, ppos); err)
		return err;
	// Affects later allocations only; pages already in a pool stay where they are. pool_gfp reads
	// the flags without a lock, hence the single marked store.
	WRITE_ONCE(huge_alloc_flags, hugepages_treat_as_movable ? (gfp_t)GFP_HIGHUSER_MOVABLE : huge_gfp_user);
	return 0;
}

// --- sysfs: /sys/kernel/mm/hugepages/hugepages-<size>kB ---

static struct kobject *hugepages_kobj;
static struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

static struct hstate *kobj_to_hstate(struct kobject *kobj)
{
	// Slots match hstates by index, as hugetlb_sysfs_init fills them. The attribute files exist
	// only under these kobjects, so a miss is a kernel bug.
	for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
		if (hstate_kobjs[i] == kobj)
			return &hstates[i];
	BUG();
}

// A number and at most a newline; anything else is refused rather than
// consumed as nothing, which would make a writer retry for ever.
static ssize_t parse_count(const char *buf, size_t count, unsigned long *out)
{
	char tmp[24];
	// Leaves room for the terminator added below: at most 23 characters, enough for the 20 digits
	// of the largest unsigned long and a newline.
	if (count >= sizeof(tmp))
		return -EINVAL;
	memcpy(tmp, buf, count);
	tmp[count] = 0;
	if (strict_strtoul(tmp, 10, out))
		return -EINVAL;
	return 0;
}

static ssize_t nr_hugepages_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_huge_pages);
}

static ssize_t nr_hugepages_store(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t count)
{
	unsigned long n;
	if (ssize_t err = parse_count(buf, count, &n); err)
		return err;
	struct hstate *h = kobj_to_hstate(kobj);
	h->max_huge_pages = hugetlb_set_pool_size(h, n);
	if (h == hugetlb_default_hstate())
		max_huge_pages = h->max_huge_pages;
	return (ssize_t)count;
}

static ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_overcommit_huge_pages);
}

static ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobject_attribute *attr, const char *buf,
					     size_t count)
{
	unsigned long n;
	if (ssize_t err = parse_count(buf, count, &n); err)
		return err;
	struct hstate *h = kobj_to_hstate(kobj);
	// Unlike a new pool size, a new limit frees or allocates nothing; alloc_surplus_page checks it
	// at its next call.
	spin_guard g(huge_pool_lock);
	h->nr_overcommit_huge_pages = n;
	if (h == hugetlb_default_hstate())
		nr_overcommit_huge_pages = n;
	return (ssize_t)count;
}

static ssize_t free_hugepages_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->free_huge_pages);
}

static ssize_t resv_hugepages_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->resv_huge_pages);
}

static ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->surplus_huge_pages);
}

static struct kobject_attribute nr_hugepages_attr = {{"nr_hugepages", nullptr, 0644}, nr_hugepages_show,
						  nr_hugepages_store};
static struct kobject_attribute nr_overcommit_hugepages_attr = {
	{"nr_overcommit_hugepages", nullptr, 0644}, nr_overcommit_hugepages_show, nr_overcommit_hugepages_store};
static struct kobject_attribute free_hugepages_attr = {{"free_hugepages", nullptr, 0444}, free_hugepages_show, nullptr};
static struct kobject_attribute resv_hugepages_attr = {{"resv_hugepages", nullptr, 0444}, resv_hugepages_show, nullptr};
static struct kobject_attribute surplus_hugepages_attr = {{"surplus_hugepages", nullptr, 0444},
						       surplus_hugepages_show, nullptr};

static struct attribute *hstate_attrs[] = {
	&nr_hugepages_attr.attr,  &nr_overcommit_hugepages_attr.attr, &free_hugepages_attr.attr,
	&resv_hugepages_attr.attr, &surplus_hugepages_attr.attr,      nullptr,
};
static const struct attribute_group hstate_attr_group = {.attrs = hstate_attrs};

extern struct kobject *mm_kobj;

static void hugetlb_sysfs_init(void)
{
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		hstate_kobjs[i] = kobject_create_and_add(h->name, hugepages_kobj);
		// A pool whose directory or files cannot be made loses only its sysfs entry: the slot is
		// cleared, and the loop goes on to the next pool.
		if (!hstate_kobjs[i] || sysfs_create_group(hstate_kobjs[i], &hstate_attr_group)) {
			if (hstate_kobjs[i])
				kobject_put(hstate_kobjs[i]);
			hstate_kobjs[i] = nullptr;
			printk(KERN_ERR "Hugetlb: Unable to add hstate %s\n", h->name);
		}
	}
}

// --- Boot ---

void hugetlb_add_pool(unsigned int order)
{
	// order counts base pages as a power of two. Order 9 gives 2 MiB pages, a mask that clears the
	// low 21 bits and the name hugepages-2048kB. A size already registered is left as it was.
	if (hugetlb_size_to_hstate(PAGE_SIZE << order)) {
		printk(KERN_WARNING "hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order == 0);
	struct hstate *h = &hstates[hugetlb_max_hstate++];
	h->order = order;
	h->mask = ~((1ul << (order + PAGE_SHIFT)) - 1);
	h->nr_huge_pages = h->free_huge_pages = 0;
	INIT_LIST_HEAD(&h->hugepage_freelists[0]);
	snprintf(h->name, sizeof(h->name), "hugepages-%lukB", huge_page_size(h) / 1024);
	parsed_hstate = h;
}

// Gigantic pages only exist if the boot allocator has them.
static void __init prealloc_gigantic(struct hstate *h)
{
	unsigned long got = 0;
	for (; got < h->max_huge_pages; got++) {
		// The size is passed as the alignment too, since a huge entry can map only a naturally
		// aligned page.
		void *addr = bootmem_alloc_nopanic(huge_page_size(h), huge_page_size(h), 0);
		if (!addr)
			break;
		auto *m = (struct huge_boot_page *)addr;
		m->hstate = h;
		list_add(&m->link, &huge_boot_pages);
	}
	// The maximum is cut to what was found, so it never claims pages the pool lacks.
	h->max_huge_pages = got;
}

static void __init prealloc_pool(struct hstate *h)
{
	if (hstate_is_gigantic(h))
		return prealloc_gigantic(h);
	unsigned long got = 0;
	while (got < h->max_huge_pages && alloc_pool_page(h))
		got++;
	h->max_huge_pages = got;
}

static void __init gather_boot_pages(void)
{
	while (!list_empty(&huge_boot_pages)) {
		auto *m = list_first_entry(&huge_boot_pages, struct huge_boot_page, link);
		// The record is unlinked and its pool read before the page is released, because the record
		// lies inside that page.
		list_del(&m->link);
		struct hstate *h = m->hstate;
		struct page *page = virt_to_page(m);
		__ClearPageReserved(page);
		WARN_ON(page_count(page) != 1);
		// The order must be in place before put_page, whose destructor finds the pool by it.
		compound_page_prepare_large(page, h->order);
		set_huge_destructor(page);
		{
			spin_guard g(huge_pool_lock);
			h->nr_huge_pages++;
			h->nr_huge_pages_node[0]++;
		}
		// Drops the boot allocator's reference; being gigantic, the page goes straight to its
		// pool's free list.
		put_page(page);
	}
}

static void report_pool(const struct hstate *h)
{
	unsigned long size = huge_page_size(h);
	char text[32];
	if (size >= (1ul << 30))
		snprintf(text, sizeof(text), "%lu GB", size >> 30);
	else if (size >= (1ul << 20))
		snprintf(text, sizeof(text), "%lu MB", size >> 20);
	else
		snprintf(text, sizeof(text), "%lu KB", size >> 10);
	printk(KERN_INFO "HugeTLB registered %s page size, pre-allocated %ld pages\n", text, (long)h->free_huge_pages);
}

static int __init hugetlb_boot_init(void)
{
	// A default_hugepagesz= that names no registered pool falls back to the PMD_SIZE pool, which
	// is created here if the command line did not add it.
	struct hstate *def = default_hstate_size ? hugetlb_size_to_hstate(default_hstate_size) : nullptr;
	if (!def) {
		def = hugetlb_size_to_hstate(PMD_SIZE);
		if (!def) {
			hugetlb_add_pool(PMD_SHIFT - PAGE_SHIFT);
			def = hugetlb_size_to_hstate(PMD_SIZE);
		}
	}
	default_hstate_idx = (unsigned int)(def - hstates);
	if (default_hstate_max_huge_pages)
		def->max_huge_pages = default_hstate_max_huge_pages;
	// Only ordinary pools are filled from the buddy allocator; gigantic pages join through
	// gather_boot_pages. Reporting comes after both, so the free counts it prints are complete.
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		if (!hstate_is_gigantic(&hstates[i]))
			prealloc_pool(&hstates[i]);
	gather_boot_pages();
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		report_pool(&hstates[i]);
	max_huge_pages = def->max_huge_pages;
	nr_overcommit_huge_pages = def->nr_overcommit_huge_pages;
	hugetlb_sysfs_init();
	return 0;
}
subsys_initcall(hugetlb_boot_init);

static int __init hugetlb_pagesize_setup(char *opt)
{
	unsigned long size = (unsigned long)memparse(opt, &opt);
	if (size == PMD_SIZE)
		hugetlb_add_pool(PMD_SHIFT - PAGE_SHIFT);
	else if (size == PUD_SIZE && cpu_has_gbpages)
		hugetlb_add_pool(PUD_SHIFT - PAGE_SHIFT);
	else
		printk(KERN_ERR "hugepagesz: Unsupported page size %lu M\n", size >> 20);
	return 1;
}
__setup("hugepagesz=", hugetlb_pagesize_setup);

static int __init hugetlb_default_size_setup(char *opt)
{
	default_hstate_size = (unsigned long)memparse(opt, &opt);
	return 1;
}
__setup("default_hugepagesz=", hugetlb_default_size_setup);

static int __init hugetlb_nrpages_setup(char *s)
{
	static unsigned long *last_mhp;
	// Before any hugepagesz= there is no pool to set, so the number is kept aside until
	// hugetlb_boot_init knows the default pool.
	unsigned long *mhp = hugetlb_max_hstate ? &parsed_hstate->max_huge_pages : &default_hstate_max_huge_pages;
	// Remembering the last target catches a repeat: in "hugepages=4 hugepages=8" the 8 is ignored,
	// while a hugepagesz= that adds a pool in between changes the target and lets the second
	// number through.
	if (mhp == last_mhp) {
		printk(KERN_WARNING "hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	char *end;
	*mhp = simple_strtoul(s, &end, 10);
	// Gigantic pages must be taken now, while the boot allocator still hands out memory.
	if (hugetlb_max_hstate && hstate_is_gigantic(parsed_hstate))
		prealloc_gigantic(parsed_hstate);
	last_mhp = mhp;
	return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);
