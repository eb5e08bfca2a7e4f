// The shared system page as set up at boot, its time slots and bay flags,
// and the pinned shared-memory regions.
#include <quarn/ktest.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <quarn/signal.h>
#include <quarn/jiffies.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/syspage.h>
#include <asm/timer.h>

// Compares the live shared page, byte by byte, with the kernel's own state, then drives the slot
// and flag calls and checks what they leave in it. Multi-byte fields are read high byte first,
// whatever order the processor uses. Since the page is in use while the cases run, a case that
// claims a slot or overwrites bytes releases or restores them before it ends, and later cases rely
// on that.
static u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

static void header_holds_version_and_clock(struct ktest *t)
{
	KEXPECT(t, syspage != nullptr);
	// The kHz flag is compared as raw bytes, so its 1 must sit at the lowest address; a big-endian
	// word of 1 would read 0, 0, 0, 1 and fail.
	const u8 version[4] = {0x20, 0x08, 0x02, 0x14}, in_khz[4] = {1, 0, 0, 0};
	KEXPECT(t, memcmp(syspage, version, 4) == 0);
	// With cpu_khz at 2400000 (0x249f00), the page must hold 00 24 9f 00.
	KEXPECT_EQ(t, be32_at(syspage + SYSPAGE_OFF_TB_FREQ), cpu_khz);
	KEXPECT(t, memcmp(syspage + SYSPAGE_OFF_TB_FREQ_IN_KHZ, in_khz, 4) == 0);
	struct page *page = syspage_pages[0];
	KEXPECT(t, page == virt_to_page(syspage));
	KEXPECT(t, PageReserved(page));
	KEXPECT(t, page_count(page) >= 2);
}

static void second_claim_gives_the_same_slot(struct ktest *t)
{
	struct task_struct *me = current;
	ktest_capture_start();
	const int first = syspage_ustime_claim();
	const int again = syspage_ustime_claim();
	const char *log = ktest_capture_stop();
	KEXPECT(t, first >= 1 && first <= 127);
	KEXPECT_EQ(t, again, first);
	KEXPECT_STR_CONTAINS(t, log, "duplicate task ustime index");
	// This points into the page, not the task, so it can still be read after the release below.
	const struct tsk_ustime *s = (const struct tsk_ustime *)(syspage + SYSPAGE_OFF_TSK_ARRAY) + first;
	KEXPECT_EQ(t, be32_at((const u8 *)&s->pid), (u32)me->pid);
	syspage_ustime_release(me);
	KEXPECT_EQ(t, me->syspage_slot, 0);
	// The OR is zero only if all three fields are, and zero reads the same in either byte order.
	KEXPECT_EQ(t, s->pid | s->utime | s->stime, 0u);
}

static void no_free_slot_fails(struct ktest *t)
{
	struct tsk_ustime *arr = (struct tsk_ustime *)(syspage + SYSPAGE_OFF_TSK_ARRAY);
	struct tsk_ustime saved[SYSPAGE_NR_SLOTS];
	memcpy(saved, arr, sizeof(saved));
	// Index 0 is left out because a syspage_slot of 0 means the task has none. The filler pid is
	// nonzero, which marks a slot as taken, and is the same in both byte orders.
	for (int i = 1; i < SYSPAGE_NR_SLOTS; i++)
		if (!arr[i].pid)
			arr[i].pid = 0xffffffffu;
	ktest_capture_start();
	const int got = syspage_ustime_claim();
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, got, -1);
	KEXPECT_EQ(t, current->syspage_slot, 0);
	KEXPECT_STR_CONTAINS(t, log, "export task ustime failed");
	memcpy(arr, saved, sizeof(saved));
}

static void bay_values_set_and_clear_bits(struct ktest *t)
{
	// The steps build on each other. Bit 7 chooses set or clear and the low bits say which: 129
	// sets bit 0, 1 clears it, 131 sets bits 0 and 1, and 0x101 clears bit 0 only, leaving 2, as
	// bits above the low byte are ignored.
	static const struct {
		unsigned long value;
		u8 byte7;
	} steps[] = {{129, 1}, {1, 0}, {131, 3}, {0x101, 2}};
	const u8 was = syspage[SYSPAGE_OFF_EXITING_BAYS];
	syspage[SYSPAGE_OFF_EXITING_BAYS] = 0;
	for (const auto &s : steps) {
		syspage_flags_update(s.value);
		KEXPECT_EQ(t, syspage[SYSPAGE_OFF_EXITING_BAYS], s.byte7);
	}
	syspage[SYSPAGE_OFF_EXITING_BAYS] = was;
}

static void regions_are_aligned_and_pinned(struct ktest *t)
{
	const unsigned long starts[] = {tovra_region_start, tovra_region_start_stby, tovra_region_start_app[0],
					tovra_region_start_app[1]};
	for (unsigned long start : starts) {
		KEXPECT(t, start != 0);
		KEXPECT_EQ(t, start & ((8ul << 20) - 1), 0ul);
		struct page *first = virt_to_page((void *)start);
		// Pages 1588 and 1589 straddle the end of the pinned part: the first is reserved with a
		// count of 1, the next is unreserved with a count of 0.
		KEXPECT(t, PageReserved(first + 1588));
		KEXPECT_EQ(t, page_count(first + 1588), page_count(first + 1589) + 1);
		KEXPECT(t, !PageReserved(first + 1589));
		KEXPECT_EQ(t, page_count(first + 1589), 0);
	}
}

static u64 be64_at(const u8 *p) { return (u64)be32_at(p) << 32 | be32_at(p + 4); }

// The tick publishes the time since boot and the running task's times.
static void tick_keeps_systime_and_the_running_slot(struct ktest *t)
{
	struct task_struct *me = current;
	const int i = syspage_ustime_claim();
	KEXPECT(t, i >= 1 && i <= 127);
	// Spin through a few ticks, so that some time is charged to us.
	const unsigned long until = jiffies + 5;
	while (time_before(jiffies, until))
		cpu_relax();
	// With interrupts off, this processor's tick cannot charge time between reading the slot and
	// reading the task's counters.
	local_irq_disable();
	const u64 systime = be64_at(syspage + SYSPAGE_OFF_SYSTIME);
	const u64 now = jiffies_64 - SYSPAGE_JIFFIES_BASE;
	const struct tsk_ustime *s = (const struct tsk_ustime *)(syspage + SYSPAGE_OFF_TSK_ARRAY) + i;
	const u32 ut = be32_at((const u8 *)&s->utime), st = be32_at((const u8 *)&s->stime);
	const u32 want_ut = jiffies_to_msecs((unsigned long)(me->utime + me->signal->utime));
	const u32 want_st = jiffies_to_msecs((unsigned long)(me->stime + me->signal->stime));
	local_irq_enable();
	// The published clock may trail by one tick: if now is 500, both 500 and 499 pass.
	KEXPECT(t, systime == now || systime + 1 == now);
	KEXPECT_EQ(t, ut, want_ut);
	KEXPECT_EQ(t, st, want_st);
	// The spin above runs in the kernel, so its ticks are charged as system time; user time may
	// well be zero.
	KEXPECT(t, st > 0);
	syspage_ustime_release(me);
}

KTEST_SUITE(syspage, "syspage", KTEST_LATE,
	    {"header holds version and clock", header_holds_version_and_clock},
	    {"second claim gives the same slot", second_claim_gives_the_same_slot},
	    {"no free slot fails", no_free_slot_fails},
	    {"bay values set and clear bits", bay_values_set_and_clear_bits},
	    {"regions are aligned and pinned", regions_are_aligned_and_pinned},
	    {"the tick keeps systime and the running slot", tick_keeps_systime_and_the_running_slot});
