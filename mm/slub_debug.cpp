// Slab debugging: red zones, poison, the last allocator and freer of each
// object, and checks of slabs, free lists and objects. Every finding is
// reported and repaired so that the system goes on: bytes are restored,
// corrupt free pointers cut, counters corrected, and an object that fails
// its free checks stays allocated.
//
// All checks run under the slab lock with local interrupts off.
#include "slub.h"
#include <quarn/ctype.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/pda.h>

// Keeps known byte patterns in and around the objects of a debugged cache and compares them when
// an object changes hands. slab_setup_object_debug lays down the free-state patterns.
// slab_debug_alloc_checks and slab_debug_free_checks then work from the slab's counters through
// its free list to the object's bytes, and on success they record the caller and mark the object
// for its new state. A return of 0 means the allocation or free must not go ahead.
// setup_slub_debug fills the two option variables from the boot line; the checks look at the
// cache's own flags instead.
constinit unsigned long slub_debug = 0;
// Points into the option string behind the comma. Nothing is copied, so the string must outlive
// every reader; null means no prefix was given.
constinit const char *slub_debug_slabs = nullptr;

#define SLAB_MSG_LEN 100 // a check's message is cut to this

static inline u8 *slab_base(struct page *page) { return (u8 *)page_address(page); }

// Null passes, as it is the regular end of a free list. Any other pointer must hit the start of a
// slot: with a slab_size of 192 and 21 objects, offsets 0, 192 and so on up to 3840 pass, while
// 100 and 4032 fail.
int slab_check_valid_pointer(struct kmem_cache *s, struct page *page, const void *object)
{
	if (!object)
		return 1;
	const u8 *base = slab_base(page);
	const u8 *p = (const u8 *)object;
	if (p < base || p >= base + sp(page)->objects * s->slab_size || (p - base) % s->slab_size)
		return 0;
	return 1;
}

// The two records form an array indexed by alloc. With a nonzero offset the free pointer lies
// behind the object and the array follows it; with offset 0 the pointer is inside the object and
// the array starts at inuse.
struct slab_track *slab_get_track(struct kmem_cache *s, void *object, enum slab_track_item alloc)
{
	u8 *p = (u8 *)object + (s->offset ? s->offset + sizeof(void *) : s->inuse);
	return (struct slab_track *)p + alloc;
}

static void set_track(struct kmem_cache *s, void *object, enum slab_track_item alloc, void *addr)
{
	struct slab_track *t = slab_get_track(s, object, alloc);
	// A wiped record has address 0, which print_track skips, so an object that was never handed
	// out prints no history.
	if (!addr) {
		memset(t, 0, sizeof(*t));
		return;
	}
	t->addr = (unsigned long)addr;
	t->cpu = smp_processor_id();
	t->pid = current->pid;
	t->when = jiffies;
}

static void print_track(const char *s, struct slab_track *t)
{
	if (!t->addr)
		return;
	// The age is in jiffies; the unsigned subtraction stays right even if the counter has wrapped
	// since the record was made.
	printk(KERN_ERR "INFO: %s in %pS age=%lu cpu=%u pid=%d\n", s, (void *)t->addr,
	       jiffies - t->when, t->cpu, t->pid);
}

void slab_print_tracking(struct kmem_cache *s, void *object)
{
	// Without this flag no room is set aside for the records, and the computed address would fall
	// on other bytes.
	if (!(s->flags & SLAB_STORE_USER))
		return;
	print_track("Allocated", slab_get_track(s, object, TRACK_ALLOC));
	print_track("Freed", slab_get_track(s, object, TRACK_FREE));
}

static void print_page_info(struct page *page)
{
	printk(KERN_ERR "INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", page,
	       sp(page)->objects, sp(page)->inuse, sp(page)->freelist, sp(page)->flags);
}

// Prints 16 bytes a row, as hex and as text. A short last row is filled with blanks so that the
// text column stays aligned: 20 bytes give one full row and one with 4 values.
static void print_section(const char *text, const u8 *addr, unsigned int length)
{
	for (unsigned int i = 0; i < length; i += 16) {
		char line[128];
		char ascii[17];
		int n = scnprintf(line, sizeof(line), "%8s 0x%p: ", text, addr + i);
		for (unsigned int j = 0; j < 16; j++) {
			if (i + j < length) {
				u8 c = addr[i + j];
				n += scnprintf(line + n, sizeof(line) - n, " %02x", c);
				// Bytes from 0x80 up are sorted out before the ctype calls, so only ASCII reaches
				// the log. A space is neither alphanumeric nor punctuation and shows as a dot.
				ascii[j] = (c < 0x80 && (isalnum(c) || ispunct(c))) ? c : '.';
			} else {
				n += scnprintf(line + n, sizeof(line) - n, "   ");
				ascii[j] = ' ';
			}
		}
		ascii[16] = '\0';
		if (length - i < 16)
			ascii[length - i] = '\0';
		printk(KERN_ERR "%s %s\n", line, ascii);
	}
}

static void slab_bug(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
static void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
	char buf[SLAB_MSG_LEN];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_ERR "=============================================================================\n");
	printk(KERN_ERR "BUG %s: %s\n", s->name, buf);
	printk(KERN_ERR "-----------------------------------------------------------------------------\n\n");
}

static void slab_fix(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
static void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	char buf[SLAB_MSG_LEN];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_ERR "FIX %s: %s\n", s->name, buf);
}

// Where the metadata after the object ends: free pointer, tracking.
static unsigned int metadata_end(struct kmem_cache *s)
{
	// Must agree with slab_get_track on where the records start. With an offset of 64 and 8-byte
	// pointers this gives 72, plus two records under SLAB_STORE_USER; the rest up to slab_size is
	// padding.
	unsigned int off = s->offset ? s->offset + sizeof(void *) : s->inuse;
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct slab_track);
	return off;
}

// Prints memory as it stands, so check_bytes_and_report calls it before the repair, while the
// damage can still be seen.
static void print_trailer(struct kmem_cache *s, struct page *page, u8 *p)
{
	u8 *addr = slab_base(page);
	slab_print_tracking(s, p);
	print_page_info(page);
	printk(KERN_ERR "INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));
	// The first object has no bytes of this slab before it, and reading back from it would leave
	// the slab.
	if (p > addr + 16)
		print_section("Bytes b4", p - 16, 16);
	print_section("Object", p, s->object_size < (int)PAGE_SIZE ? s->object_size : PAGE_SIZE);
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone", p + s->object_size, s->inuse - s->object_size);
	unsigned int off = metadata_end(s);
	if (off != (unsigned int)s->slab_size)
		print_section("Padding", p + off, s->slab_size - off);
	dump_stack();
}

static void object_err(struct kmem_cache *s, struct page *page, void *object, const char *fmt, ...)
	__printf(4, 5);
static void object_err(struct kmem_cache *s, struct page *page, void *object, const char *fmt, ...)
{
	char buf[SLAB_MSG_LEN];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	// The finished text is passed through a fixed format, so a percent sign in it is not
	// interpreted a second time.
	slab_bug(s, "%s", buf);
	print_trailer(s, page, (u8 *)object);
}

// Prints only the page's state and reads no object, so it also suits pointers that failed
// validation; object_err reads the metadata behind its pointer.
void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
{
	char buf[SLAB_MSG_LEN];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	slab_bug(s, "%s", buf);
	print_page_info(page);
	dump_stack();
}

// Poison is written for both states, so a new owner finds the pattern and not old data; only the
// red zone tells allocated from free. An object of 32 bytes gets 31 times POISON_FREE and then one
// POISON_END, the layout slab_check_object compares against.
void slab_mark_object(struct kmem_cache *s, void *object, int allocated)
{
	u8 *p = (u8 *)object;
	if (s->flags & SLAB_POISON_OBJECT) {
		memset(p, POISON_FREE, s->object_size - 1);
		p[s->object_size - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->object_size, allocated ? SLUB_RED_ACTIVE : SLUB_RED_INACTIVE,
		       s->inuse - s->object_size);
}

void slab_setup_object_debug(struct kmem_cache *s, struct page *page, void *object)
{
	if (!(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_POISON_OBJECT)))
		return;
	// Objects start in the free state, because the first allocation checks them against the free
	// patterns.
	slab_mark_object(s, object, 0);
	if (s->flags & SLAB_STORE_USER) {
		set_track(s, object, TRACK_FREE, nullptr);
		set_track(s, object, TRACK_ALLOC, nullptr);
	}
}

static const u8 *first_other_byte(const u8 *start, u8 value, unsigned int bytes)
{
	for (unsigned int i = 0; i < bytes; i++)
		if (start[i] != value)
			return start + i;
	return nullptr;
}

static void restore_bytes(struct kmem_cache *s, const char *message, u8 data, u8 *from, u8 *to)
{
	// The end is exclusive, hence the minus one in the printed range.
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, to - 1, data);
	memset(from, data, to - from);
}

// Returns 1 if all bytes hold the value. Otherwise the span from the first to the last wrong byte
// is reported and rewritten, right bytes in between included: wrong bytes at 2 and 5 give the span
// 2 to 5. The result is 0 even after the repair, so the caller decides whether the object may be
// used.
static int check_bytes_and_report(struct kmem_cache *s, struct page *page, u8 *object,
				  const char *what, u8 *start, u8 value, unsigned int bytes)
{
	u8 *fault = (u8 *)first_other_byte(start, value, bytes);
	if (!fault)
		return 1;
	u8 *end = start + bytes;
	while (end > fault && end[-1] == value)
		end--;
	slab_bug(s, "%s overwritten", what);
	printk(KERN_ERR "INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0],
	       value);
	print_trailer(s, page, object);
	restore_bytes(s, what, value, fault, end);
	return 0;
}

static int check_pad_bytes(struct kmem_cache *s, struct page *page, u8 *p)
{
	unsigned int off = metadata_end(s);
	if ((unsigned int)s->slab_size == off)
		return 1;
	return check_bytes_and_report(s, page, p, "Object padding", p + off, POISON_INUSE,
				      s->slab_size - off);
}

// Checks the rest of the slab that is too small for another object: 4096 bytes with a slab_size of
// 192 hold 21 objects and leave 64 bytes.
int slab_pad_check(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_POISON))
		return 1;
	u8 *start = slab_base(page);
	unsigned long length = PAGE_SIZE << compound_order(page);
	u8 *end = start + length;
	unsigned long remainder = length % s->slab_size;
	if (!remainder)
		return 1;
	u8 *fault = (u8 *)first_other_byte(end - remainder, POISON_INUSE, remainder);
	if (!fault)
		return 1;
	u8 *last = end;
	while (last > fault && last[-1] == POISON_INUSE)
		last--;
	slab_err(s, page, "Padding overwritten. 0x%p-0x%p", fault, last - 1);
	print_section("Padding", end - remainder, remainder);
	restore_bytes(s, "slab padding", POISON_INUSE, end - remainder, end);
	return 0;
}

// The state passed in is the one before the change: 0 when allocating, 1 when freeing. Damage to
// the red zone, the poison or the free pointer returns 0; damaged padding is only reported and
// repaired.
int slab_check_object(struct kmem_cache *s, struct page *page, void *object, int allocated)
{
	u8 *p = (u8 *)object;
	u8 *endobject = p + s->object_size;

	if (s->flags & SLAB_RED_ZONE) {
		u8 red = allocated ? SLUB_RED_ACTIVE : SLUB_RED_INACTIVE;
		if (!check_bytes_and_report(s, page, p, "Redzone", endobject, red, s->inuse - s->object_size))
			return 0;
	} else if ((s->flags & SLAB_POISON) && s->object_size < s->inuse) {
		// The gap up to inuse holds either a red zone or alignment padding, so this test applies
		// only without red zones.
		check_bytes_and_report(s, page, p, "Alignment padding", endobject, POISON_INUSE,
				       s->inuse - s->object_size);
	}

	if (s->flags & SLAB_POISON) {
		// Poison can be tested only while the object is free, since an owner may write all of its
		// bytes. Evaluation stops at the first damage found.
		if (!allocated && (s->flags & SLAB_POISON_OBJECT) &&
		    (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE, s->object_size - 1) ||
		     !check_bytes_and_report(s, page, p, "Poison", p + s->object_size - 1, POISON_END, 1)))
			return 0;
		check_pad_bytes(s, page, p);
	}

	// The free pointer overlaps an allocated object's own bytes.
	if (!s->offset && allocated)
		return 1;
	if (!slab_check_valid_pointer(s, page, get_freepointer(s, p))) {
		object_err(s, page, p, "Freepointer corrupt");
		// If the object is on the free list, this drops the entries behind it; the next full walk
		// in slab_on_freelist counts fewer and raises inuse to match.
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

int slab_check_slab(struct kmem_cache *s, struct page *page)
{
	// Comes first because the slab fields mean nothing on a page of another kind. The counters are
	// bounded next, as slab_check_valid_pointer takes objects as its upper limit.
	if (!PageSlab(page)) {
		slab_err(s, page, "Not a valid slab page");
		return 0;
	}
	unsigned int maxobj = (PAGE_SIZE << compound_order(page)) / s->slab_size;
	if (sp(page)->objects > maxobj) {
		slab_err(s, page, "objects %u > max %u", sp(page)->objects, maxobj);
		return 0;
	}
	if (sp(page)->inuse > sp(page)->objects) {
		slab_err(s, page, "inuse %u > max %u", sp(page)->inuse, sp(page)->objects);
		return 0;
	}
	// Damage here is repaired and touches no object, so the result does not fail the slab.
	slab_pad_check(s, page);
	return 1;
}

// Returns 1 as soon as search is met, leaving the counters unchecked, since only a walk to the end
// knows how many objects are free. A null search matches no entry, so it walks the whole list and
// returns 1 unless the head itself was corrupt.
int slab_on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
	struct slab_page *pg = sp(page);
	int nr = 0;
	void *fp = pg->freelist;
	void *object = nullptr;

	// The bound on nr ends the walk even if a corrupt list loops back on itself.
	while (fp && nr <= pg->objects) {
		if (fp == search)
			return 1;
		if (!slab_check_valid_pointer(s, page, fp)) {
			// object is the last good entry: the chain is cut behind it and the entries before
			// stay usable. Without one the head is bad, so the list is emptied and all objects
			// count as used, which loses the free ones.
			if (object) {
				object_err(s, page, object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
				break;
			}
			slab_err(s, page, "Freepointer corrupt");
			pg->freelist = nullptr;
			pg->inuse = pg->objects;
			slab_fix(s, "Freelist cleared");
			return 0;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}

	int max_objects = (PAGE_SIZE << compound_order(page)) / s->slab_size;
	// Capped, so that a slab with room for more objects than this is not reported as wrong.
	if (max_objects > SLAB_MAX_OBJECTS)
		max_objects = SLAB_MAX_OBJECTS;
	if (pg->objects != max_objects) {
		slab_err(s, page, "Wrong number of objects. Found %d but should be %d", pg->objects, max_objects);
		pg->objects = max_objects;
		slab_fix(s, "Number of objects adjusted.");
	}
	// The walk is believed over the counter: 21 objects with 5 on the list give an inuse of 16.
	if (pg->inuse != pg->objects - nr) {
		slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", pg->inuse,
			 pg->objects - nr);
		pg->inuse = pg->objects - nr;
		slab_fix(s, "Object count adjusted.");
	}
	return search == nullptr;
}

static void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	printk(KERN_INFO "TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
	       sp(page)->inuse, sp(page)->freelist);
	// The contents are printed on free because slab_mark_object may overwrite them right
	// afterwards.
	if (!alloc)
		print_section("Object", (u8 *)object, s->object_size);
	dump_stack();
}

// The object must still be linked in the page's free list, so this has to run before the allocator
// takes it off.
int slab_debug_alloc_checks(struct kmem_cache *s, struct page *page, void *object, void *caller)
{
	if (!slab_check_slab(s, page))
		goto bad;
	if (object && !slab_on_freelist(s, page, object)) {
		object_err(s, page, object, "Object already allocated");
		goto bad;
	}
	if (!slab_check_valid_pointer(s, page, object)) {
		object_err(s, page, object, "Freelist Pointer check fails");
		goto bad;
	}
	if (object && !slab_check_object(s, page, object, 0))
		goto bad;

	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_ALLOC, caller);
	trace(s, page, object, 1);
	// Has to follow slab_check_object, which needs the free-state red zone.
	slab_mark_object(s, object, 1);
	return 1;

bad:
	// On a page that is no slab these fields belong to something else and stay untouched.
	if (PageSlab(page)) {
		// Nothing more of this slab is handed out; the allocator moves on.
		slab_fix(s, "Marking all objects used");
		sp(page)->inuse = sp(page)->objects;
		sp(page)->freelist = nullptr;
	}
	return 0;
}

// The pointer is validated before any metadata behind it is read. The free list is searched before
// the patterns are compared, so a double free is reported as such and not as a damaged red zone.
int slab_debug_free_checks(struct kmem_cache *s, struct page *page, void *object, void *caller)
{
	if (!slab_check_slab(s, page))
		goto fail;
	if (!slab_check_valid_pointer(s, page, object)) {
		slab_err(s, page, "Invalid object pointer 0x%p", object);
		goto fail;
	}
	if (slab_on_freelist(s, page, object)) {
		object_err(s, page, object, "Object already free");
		goto fail;
	}
	if (!slab_check_object(s, page, object, 1))
		return 0;
	if (unlikely(s != sp(page)->slab)) {
		if (!PageSlab(page)) {
			slab_err(s, page, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!sp(page)->slab) {
			printk(KERN_ERR "SLUB <none>: no slab for object 0x%p.\n", object);
			dump_stack();
		} else {
			object_err(s, page, object, "page slab pointer corrupt.");
		}
		goto fail;
	}

	// This free gives a full slab its first free object, so it has to leave the full list.
	if (!SlabFrozen(page) && !sp(page)->freelist)
		slab_remove_full(s, page);
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, caller);
	trace(s, page, object, 0);
	// If the cache poisons its objects, a later write through a stale pointer shows up as damaged
	// poison at the next allocation.
	slab_mark_object(s, object, 0);
	return 1;

fail:
	slab_fix(s, "Object at 0x%p not freed", object);
	return 0;
}

// slub_debug: alone or with "=" and nothing, full debugging of every
// cache; "=,prefix" full debugging of caches whose names begin with the
// prefix; "=letters[,prefix]" the chosen checks, "-" none.
int __init setup_slub_debug(char *str)
{
	// Stays in force when the option ends here or only a prefix follows.
	slub_debug = SLAB_DEBUG_FLAGS;
	if (*str++ != '=' || !*str)
		return 1;
	if (*str == ',')
		goto check_slabs;
	slub_debug = 0;
	// str stays on the dash, so the comma test below fails and no prefix is stored.
	if (*str == '-')
		goto check_slabs;
	// The letters add up from zero: "=fz,dentry" sets sanity checks and red zones, stops at the
	// comma and leaves "dentry" as the prefix.
	for (; *str && *str != ','; str++) {
		switch (tolower(*str)) {
		case 'f':
			slub_debug |= SLAB_SANITY_CHECKS;
			break;
		case 'z':
			slub_debug |= SLAB_RED_ZONE;
			break;
		case 'p':
			slub_debug |= SLAB_POISON;
			break;
		case 'u':
			slub_debug |= SLAB_STORE_USER;
			break;
		case 't':
			slub_debug |= SLAB_TRACE;
			break;
		default:
			printk(KERN_ERR "slub_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		slub_debug_slabs = str + 1;
	return 1;
}
__setup("slub_debug", setup_slub_debug);
