// The CMOS clock's update, alarm and periodic interrupts, emulated with
// HPET timer 1 while the legacy route has taken the clock's line away.
// Timer 1 fires 64 times a second, or at the periodic rate above 64 Hz.
#include <quarn/bcd.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/irq.h>
#include <quarn/kernel.h>
#include <quarn/clockchips.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/time.h>
#include <asm/cmos.h>
#include <asm/hpet.h>
#include <asm/irqflags.h>

// Emulates the clock's interrupts in software: a client registers a handler, sets an alarm or a
// rate, and turns on kinds of interrupt in rtc_emul_flags, the first of which starts timer 1. The
// timer runs in one-shot mode, so each interrupt first moves the comparator on, then works out
// which kinds are due and passes them to the handler in a single call. Clearing the last flag does
// not stop the timer at once; the next interrupt finds no flags and disables it. The setters do
// nothing unless the HPET holds the legacy route.
static rtc_irq_handler rtc_emul_handler;
static unsigned long rtc_emul_flags;
// 0 means not computed yet; rtc_emul_step fills it on first use.
static u32 rtc_emul_default_step;
static u32 rtc_emul_periodic_step;
// Number of base ticks per periodic interrupt, or 0 when the timer itself runs at the periodic
// rate.
static unsigned long rtc_emul_divider;
static unsigned long rtc_emul_count;
// Kept in 64 bits, though only the low 32 go to the register.
static u64 rtc_emul_comparator;
// -1 means that no second has been seen since update interrupts were turned on.
static int rtc_emul_last_second = -1;
static struct {
	unsigned char hour, minute, second;
} rtc_emul_alarm;

#define RTC_EMUL_BASE_HZ 64
// Re-reading the clock while it updates waits this many 1 ms steps.
#define RTC_UPDATE_WAIT_MS 20

// At least one tick: a step of 0 would re-arm the timer forever.
static u32 rtc_emul_step(void)
{
	// mult scaled by shift is ticks per nanosecond, and the 6 extra bits of shift divide by 64. A
	// counter of 14318180 Hz gives a step of 223721.
	if (!rtc_emul_default_step)
		rtc_emul_default_step =
		    (u32)((hpet_clockevent.mult * NSEC_PER_SEC) >> (hpet_clockevent.shift + 6));
	u32 step = rtc_emul_default_step;
	if ((rtc_emul_flags & RTC_EMUL_PIE) && !rtc_emul_divider)
		step = rtc_emul_periodic_step;
	return step ? step : 1;
}

int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (rtc_emul_handler)
		return -EBUSY;
	rtc_emul_handler = handler;
	return 0;
}
EXPORT_SYMBOL(hpet_register_irq_handler);

void hpet_unregister_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return;
	rtc_emul_handler = nullptr;
	rtc_emul_flags = 0;
}
EXPORT_SYMBOL(hpet_unregister_irq_handler);

int hpet_rtc_timer_init(void)
{
	if (!is_hpet_enabled())
		return 0;
	u32 step = rtc_emul_step();
	unsigned long flags;
	local_irq_save(flags);
	// Interrupts are off from this read until the timer is enabled, so that no handler can delay
	// the code until the counter has passed the comparator.
	rtc_emul_comparator = hpet_read_reg(HPET_COUNTER) + (u64)step;
	hpet_write_reg((u32)rtc_emul_comparator, HPET_T1_CMP);
	u32 cfg = hpet_read_reg(HPET_T1_CFG);
	hpet_write_reg((cfg & ~HPET_TN_PERIODIC) | HPET_TN_ENABLE | HPET_TN_32BIT, HPET_T1_CFG);
	local_irq_restore(flags);
	return 1;
}
EXPORT_SYMBOL(hpet_rtc_timer_init);

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	rtc_emul_flags &= ~bit_mask;
	return 1;
}
EXPORT_SYMBOL(hpet_mask_rtc_irq_bit);

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	unsigned long old = rtc_emul_flags;
	rtc_emul_flags |= bit_mask;
	// Forgets the second left from earlier use, which would otherwise look like an update at the
	// first tick.
	if ((bit_mask & RTC_EMUL_UIE) && !(old & RTC_EMUL_UIE))
		rtc_emul_last_second = -1;
	// With another kind already on, the timer is running, and starting it again would shift its
	// next tick.
	if (!old)
		(void)hpet_rtc_timer_init();
	return 1;
}
EXPORT_SYMBOL(hpet_set_rtc_irq_bit);

// The values are plain binary, since the interrupt compares them with readings already converted
// from BCD.
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	rtc_emul_alarm.hour = hrs;
	rtc_emul_alarm.minute = min;
	rtc_emul_alarm.second = sec;
	return 1;
}
EXPORT_SYMBOL(hpet_set_alarm_time);

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled())
		return 0;
	// No rate at all: nothing to divide by.
	if (!freq)
		return 0;
	// A rate of 8 Hz gives a divider of 8, so every eighth base tick counts. A rate of 1024 Hz
	// needs its own step, 13982 ticks at 14318180 Hz.
	if (freq <= RTC_EMUL_BASE_HZ) {
		rtc_emul_divider = RTC_EMUL_BASE_HZ / freq;
	} else {
		rtc_emul_periodic_step = (u32)((hpet_clockevent.mult * NSEC_PER_SEC / freq) >> hpet_clockevent.shift);
		rtc_emul_divider = 0;
	}
	return 1;
}
EXPORT_SYMBOL(hpet_set_periodic_freq);

int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }
EXPORT_SYMBOL(hpet_rtc_dropped_irq);

static void hpet_rtc_rearm(void)
{
	if (!rtc_emul_flags) {
		hpet_write_reg(hpet_read_reg(HPET_T1_CFG) & ~HPET_TN_ENABLE, HPET_T1_CFG);
		return;
	}
	u32 step = rtc_emul_step();
	// Starts at -1 because the first pass is the normal re-arm, not a loss.
	int lost = -1;
	// The comparator is 32 bits wide: so is the comparison, so that a
	// comparator past the counter's wrap still re-arms.
	do {
		// Steps from the old comparator rather than from the counter, so lateness does not add up.
		// With step 100, comparator 1000 and counter 1250, the passes set 1100, 1200 and 1300, and
		// lost ends at 2.
		rtc_emul_comparator += step;
		hpet_write_reg((u32)rtc_emul_comparator, HPET_T1_CMP);
		lost++;
	} while ((s32)(hpet_read_reg(HPET_COUNTER) - (u32)rtc_emul_comparator) > 0);
	if (lost > 0) {
		// Missed ticks still count towards the divider, which keeps a divided rate close to its
		// nominal one.
		if (rtc_emul_flags & RTC_EMUL_PIE)
			rtc_emul_count += lost;
		if (printk_ratelimit())
			printk(KERN_WARNING "hpet1: lost %d rtc interrupts\n", lost);
	}
}

irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id)
{
	hpet_rtc_rearm();

	struct cmos_date now = {};
	if (rtc_emul_flags & (RTC_EMUL_UIE | RTC_EMUL_AIE)) {
		unsigned long flags;
		spin_lock_irqsave(&rtc_lock, flags);
		u8 a = rtc_cmos_read(CMOS_REG_A);
		// The lock is released before the 20 ms wait, so that other users of the CMOS clock are
		// not held up by it.
		spin_unlock_irqrestore(&rtc_lock, flags);
		if (a & CMOS_A_UIP)
			for (int i = 0; i < RTC_UPDATE_WAIT_MS; i++)
				mdelay(1);
		spin_lock_irqsave(&rtc_lock, flags);
		now.second = bcd2bin(rtc_cmos_read(CMOS_SECONDS));
		now.minute = bcd2bin(rtc_cmos_read(CMOS_MINUTES));
		now.hour = bcd2bin(rtc_cmos_read(CMOS_HOURS));
		now.day = bcd2bin(rtc_cmos_read(CMOS_DAY));
		now.month = bcd2bin(rtc_cmos_read(CMOS_MONTH));
		now.year = bcd2bin(rtc_cmos_read(CMOS_YEAR));
		(void)rtc_cmos_read(CMOS_REG_B);
		spin_unlock_irqrestore(&rtc_lock, flags);
		// Two-digit years become years since 1900: 24 turns into 124, while 99 stays 99.
		if (now.year <= 69)
			now.year += 100;
		now.month--;
	}

	unsigned long flags = 0;
	if (rtc_emul_flags & RTC_EMUL_UIE) {
		// At 64 ticks a second the same second is read many times, and only a change is an update.
		// The first reading is just stored.
		if ((int)now.second != rtc_emul_last_second) {
			if (rtc_emul_last_second >= 0)
				flags = RTC_EMUL_UIE;
			rtc_emul_last_second = (int)now.second;
		}
	}
	if (rtc_emul_flags & RTC_EMUL_PIE) {
		// A divider of 0 (above 64 Hz) fires every time.
		if (++rtc_emul_count >= rtc_emul_divider) {
			flags |= RTC_EMUL_PIE;
			rtc_emul_count = 0;
		}
	}
	// The flag is tested first because now stays all zero when the clock was not read, and that
	// would match an alarm at midnight.
	if ((rtc_emul_flags & RTC_EMUL_AIE) && now.second == rtc_emul_alarm.second &&
	    now.minute == rtc_emul_alarm.minute && now.hour == rtc_emul_alarm.hour)
		flags |= RTC_EMUL_AIE;
	if (flags && rtc_emul_handler)
		rtc_emul_handler((int)(flags | RTC_EMUL_IRQF | RTC_EMUL_ONE_IRQ), dev_id);
	return IRQ_HANDLED;
}
EXPORT_SYMBOL(hpet_rtc_interrupt);
