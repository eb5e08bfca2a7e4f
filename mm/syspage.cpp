// The shared system page and the shared-memory regions reserved at boot.
#include <quarn/syspage.h>
#include <quarn/gfp.h>
#include <quarn/jiffies.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/personality.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/user_ptr.h>
#include <asm/timer.h>

// Fills one reserved kernel page that processes map read-only, and sets aside shared-memory
// regions. syspage_setup has to come first: it sets the pointer below, and the update functions do
// nothing while that is null. Exec maps the page into a process, after which the update functions
// and the sysctl rows change it in place. A task claims a slot, the time update fills it, and
// release clears it. Numbers are stored big-endian, apart from one flag.
u8 *syspage;
struct page *syspage_pages[1];
unsigned long tovra_region_start, tovra_region_start_stby, tovra_region_start_app[2];
// The shared-memory driver module finds its regions here.
EXPORT_SYMBOL(tovra_region_start);
EXPORT_SYMBOL(tovra_region_start_stby);
EXPORT_SYMBOL(tovra_region_start_app);

// Held to claim or release a slot, so that two tasks cannot take the same free entry; the time
// updates write without it.
static DEFINE_SPINLOCK(slot_lock);

static void put_be32(u8 *at, u32 v) { __builtin_memcpy(at, &(v = __builtin_bswap32(v)), 4); }

static struct tsk_ustime *slot(int i)
{
	return (struct tsk_ustime *)(syspage + SYSPAGE_OFF_TSK_ARRAY) + i;
}

// Slot 0 is never handed out, so a syspage_slot of 0 means the task has none.
static bool valid_slot(int i) { return i > 0 && i < SYSPAGE_NR_SLOTS; }

extern "C" void syspage_setup(void)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page) {
		printk(KERN_ERR "syspage init failed\n");
		return;
	}
	u8 *p = (u8 *)page_address(page);
	memset(p, 0, PAGE_SIZE);
	put_be32(p, SYSPAGE_VERSION);
	// Never freed, whatever unmaps it.
	SetPageReserved(page);
	get_page(page);
	syspage_pages[0] = page;
	put_be32(p + SYSPAGE_OFF_TB_FREQ, cpu_khz);
	const u32 one = 1; // little-endian, unlike the rest
	__builtin_memcpy(p + SYSPAGE_OFF_TB_FREQ_IN_KHZ, &one, 4);
	// Set last, when the version and frequency fields are already filled in.
	syspage = p;
}

// The mapping and the sysctl row both take the address from here, so they agree. A 32-bit task
// limited to 3 GiB needs the lower one, since 0xffffc000 lies above 0xc0000000.
extern "C" unsigned long syspage_user_addr(struct task_struct *tsk)
{
	if (!test_ti_thread_flag(task_thread_info(tsk), TI_IA32))
		return 0x7fffffffd000ul;
	return (tsk->personality & ADDR_LIMIT_3GB) ? 0xbfffe000ul : 0xffffc000ul;
}

extern "C" void syspage_map_at_exec(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	down_write(&mm->mmap_sem);
	// Without the mapping the process just lacks the page.
	(void)map_special_pages(mm, syspage_user_addr(tsk), PAGE_SIZE, VM_READ | VM_MAYREAD | VM_ALWAYSDUMP,
				syspage_pages);
	up_write(&mm->mmap_sem);
}

// Returns the slot index, or -1 without a page or a free entry. A repeated claim gets the slot
// already held.
extern "C" int syspage_ustime_claim(void)
{
	struct task_struct *tsk = current;
	if (valid_slot(tsk->syspage_slot)) {
		printk(KERN_INFO "Process %d, %s: duplicate task ustime index %d\n", tsk->pid, tsk->comm,
		       tsk->syspage_slot);
		return tsk->syspage_slot;
	}
	if (syspage) {
		spin_guard g(slot_lock);
		for (int i = 1; i < SYSPAGE_NR_SLOTS; i++) {
			struct tsk_ustime *s = slot(i);
			// A zero pid marks a free entry, and zero is the same in either byte order, so no swap
			// is needed.
			if (s->pid)
				continue;
			// The entry before the index: the tick never sees half a claim.
			s->pid = __builtin_bswap32((u32)tsk->pid);
			s->utime = __builtin_bswap32((u32)tsk->utime);
			s->stime = __builtin_bswap32((u32)tsk->stime);
			WRITE_ONCE(tsk->syspage_slot, (s16)i);
			return i;
		}
	}
	printk(KERN_ERR "Process %d, %s: export task ustime failed\n", tsk->pid, tsk->comm);
	return -1;
}

extern "C" void syspage_ustime_release(struct task_struct *tsk)
{
	const int i = tsk->syspage_slot;
	if (!valid_slot(i) || !syspage)
		return;
	spin_guard g(slot_lock);
	// The task gives up the index before the entry is zeroed, since a zero pid makes the slot
	// claimable again.
	WRITE_ONCE(tsk->syspage_slot, 0);
	*slot(i) = {};
}

// Bit 7 chooses between set and clear, bits 0 and 1 say which flags: 0x82 sets bit 1, 0x03 clears
// both, 0x80 changes nothing.
extern "C" void syspage_flags_update(unsigned long value)
{
	if (!syspage)
		return;
	const u8 v = (u8)value;
	u8 *bays = syspage + SYSPAGE_OFF_EXITING_BAYS;
	if (v & 0x80)
		*bays |= v & 3;
	else
		*bays &= (u8)~(v & 3);
}

// One region: its pinned head reserved and held for good.
static unsigned long tovra_region_alloc(void)
{
	struct page *page = alloc_pages(GFP_KERNEL, TOVRA_REGION_ORDER);
	if (!page)
		return 0;
	for (unsigned long i = 0; i < TOVRA_PINNED_BYTES / PAGE_SIZE; i++) {
		SetPageReserved(page + i);
		get_page(page + i);
	}
	return (unsigned long)page_address(page);
}

// Stops at the first failure. Regions already obtained are kept and the rest stay 0, so a zero
// start address means no region.
extern "C" void tovra_region_init(void)
{
	tovra_region_start = tovra_region_alloc();
	if (!tovra_region_start) {
		printk(KERN_ERR "tovra_region_init failed (insufficient memory)\n");
		return;
	}
	tovra_region_start_stby = tovra_region_alloc();
	if (!tovra_region_start_stby) {
		printk(KERN_ERR "tovra_region_init failed to get stby tovra memory)\n");
		return;
	}
	for (int i = 0; i < 2; i++) {
		tovra_region_start_app[i] = tovra_region_alloc();
		if (!tovra_region_start_app[i]) {
			printk(KERN_ERR "tovra_region_init failed to get APP region %d tovra memory)\n", i);
			return;
		}
	}
}

// The page holds ticks since SYSPAGE_JIFFIES_BASE: 250 ticks past it, the last of the eight bytes
// is 0xfa.
extern "C" void syspage_systime_update(u64 jiffies)
{
	u8 *p = READ_ONCE(syspage);
	if (!p)
		return;
	// One aligned store, so readers never see half of it.
	WRITE_ONCE(*(u64 *)(p + SYSPAGE_OFF_SYSTIME), __builtin_bswap64(jiffies - SYSPAGE_JIFFIES_BASE));
}

// Adds the task's own ticks to those in its signal struct and stores milliseconds. Each field has
// 32 bits and so wraps after 2^32 ms of CPU time, about 49.7 days. A reader may see a new utime
// beside an old stime.
extern "C" void syspage_task_times_update(struct task_struct *tsk)
{
	if (!READ_ONCE(syspage) || !valid_slot(tsk->syspage_slot))
		return;
	struct tsk_ustime *s = slot(tsk->syspage_slot);
	const u64 ut = tsk->utime + tsk->signal->utime, st = tsk->stime + tsk->signal->stime;
	put_be32((u8 *)&s->utime, jiffies_to_msecs((unsigned long)ut));
	put_be32((u8 *)&s->stime, jiffies_to_msecs((unsigned long)st));
}

// The vm.syspage_* rows. The address is kept in its big-endian form; the
// other three are copied into the page when written.
unsigned long syspage_uaddr;
char syspage_tz_string[SYSPAGE_TZ_LEN];
int syspage_log_level;
int syspage_chassis_type;

static u64 caller_uaddr_be(void) { return __builtin_bswap64(syspage_user_addr(current)); }

// The variable is refreshed for the calling task on each access, so a value written here lasts
// only until the next one. The memcpy needs eight bytes of room in table->data.
extern "C" int syspage_uaddr_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
				     size_t *lenp, long long *ppos)
{
	const u64 be = caller_uaddr_be();
	memcpy(table->data, &be, sizeof(be));
	return proc_dointvec(table, write, filp, buffer, lenp, ppos);
}

// Serves reads only and ignores newval. The length passed in must equal the row's maxlen.
extern "C" int syspage_uaddr_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				      void *newval, size_t newlen)
{
	if (!oldval || !oldlenp)
		return -EINVAL;
	size_t len;
	if (copy_from(&len, user_in<size_t>(oldlenp)))
		return -EFAULT;
	if (len != (size_t)table->maxlen)
		return -EINVAL;
	const u64 be = caller_uaddr_be();
	len = sizeof(be);
	if (copy_to(user_out<u64>(static_cast<u64 *>(oldval)), &be) || copy_to(user_out<size_t>(oldlenp), &len))
		return -EFAULT;
	return 1;
}

extern "C" int syspage_tz_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
				  size_t *lenp, long long *ppos)
{
	if (!syspage)
		return -EFAULT;
	int err = proc_dostring(table, write, filp, buffer, lenp, ppos);
	// The copy has a fixed length, so table->data must span SYSPAGE_TZ_LEN bytes whatever the
	// string's length.
	if (!err && write)
		memcpy(syspage + SYSPAGE_OFF_TZ_STRING, table->data, SYSPAGE_TZ_LEN);
	return err;
}

extern "C" int syspage_tz_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				   void *newval, size_t newlen)
{
	// Unlike the handler, this also works without the page: the string is stored and just the copy
	// is skipped.
	int err = sysctl_string(table, name, nlen, oldval, oldlenp, newval, newlen);
	if (err >= 0 && newval && newlen && syspage)
		memcpy(syspage + SYSPAGE_OFF_TZ_STRING, table->data, SYSPAGE_TZ_LEN);
	return err;
}

// The integer rows: the variable keeps the value written, the page its
// low byte.
static int byte_row_handler(unsigned int offset, struct ctl_table *table, int write, struct file *filp,
			    void *buffer, size_t *lenp, long long *ppos)
{
	if (!syspage)
		return -EFAULT;
	int err = proc_dointvec(table, write, filp, buffer, lenp, ppos);
	// Writing 300 leaves 300 in the variable and 44 in the page; -1 shows there as 255.
	if (!err && write)
		syspage[offset] = (u8)*static_cast<int *>(table->data);
	return err;
}

static int byte_row_strategy(unsigned int offset, struct ctl_table *table, void *newval, size_t newlen)
{
	if (!syspage)
		return -EFAULT;
	if (newval && newlen) {
		if (newlen != sizeof(int))
			return -EINVAL;
		int value;
		// Read into a local first, so a failed copy leaves variable and page as they were.
		if (copy_from(&value, user_in<int>(static_cast<const int *>(newval))))
			return -EFAULT;
		*static_cast<int *>(table->data) = value;
		syspage[offset] = (u8)value;
	}
	return 1;
}

// This and the three functions after it only choose the byte's offset; the byte_row helpers do the
// checks and the storing.
extern "C" int syspage_log_level_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
					 size_t *lenp, long long *ppos)
{
	return byte_row_handler(SYSPAGE_OFF_LOG_LEVEL, table, write, filp, buffer, lenp, ppos);
}

extern "C" int syspage_log_level_strategy(struct ctl_table *table, int *name, int nlen, void *oldval,
					  size_t *oldlenp, void *newval, size_t newlen)
{
	return byte_row_strategy(SYSPAGE_OFF_LOG_LEVEL, table, newval, newlen);
}

extern "C" int syspage_chassis_type_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
					    size_t *lenp, long long *ppos)
{
	return byte_row_handler(SYSPAGE_OFF_CHASSIS_TYPE, table, write, filp, buffer, lenp, ppos);
}

extern "C" int syspage_chassis_type_strategy(struct ctl_table *table, int *name, int nlen, void *oldval,
					     size_t *oldlenp, void *newval, size_t newlen)
{
	return byte_row_strategy(SYSPAGE_OFF_CHASSIS_TYPE, table, newval, newlen);
}
