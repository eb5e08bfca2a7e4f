// Busy-wait delays: a counted loop until the TSC is known, then the TSC;
// and the calibration of the loop against the tick.
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/export.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <asm/processor.h>


// A boot processor of a few MHz waits at least as long as asked with this
// until calibration replaces it.
unsigned long loops_per_jiffy = 4096;
EXPORT_SYMBOL(loops_per_jiffy);
unsigned long preset_lpj;
unsigned long lpj_from_tsc;

namespace {

// On the host the shims stand in for the counter so that tests can drive
// it.
#ifdef QUARN_HOST
EXTERN_C unsigned long host_rdtsc(void);
inline unsigned long read_tsc() { return host_rdtsc(); }
// ... and for the tick and the time a loop takes, which a test that
// calibrates drives.
EXTERN_C unsigned long host_jiffies(void);
EXTERN_C void host_loop_delay(unsigned long loops);
inline unsigned long read_jiffies() { return host_jiffies(); }
#else
inline unsigned long read_jiffies() { return jiffies; }
inline unsigned long read_tsc() { return rdtsc(); }
#endif
inline u32 read_tsc_low() { return (u32)read_tsc(); }

void loop_delay(unsigned long loops)
{
#ifdef QUARN_HOST
	host_loop_delay(loops);
	return;
#endif
	if (!loops)
		return;
	__asm__ __volatile__("1:\tdec %0\n\tjnz 1b" : "+r"(loops) : : "cc");
}

// Counts elapsed cycles modulo 2^32, so a wrap of the low half does not end
// the wait early. After a move to another processor, whose counter need not
// agree, the wait goes on from a fresh start there with what is left.
void tsc_delay(unsigned long loops)
{
	int cpu = smp_processor_id();
	u32 start = read_tsc_low();
	for (;;) {
		u32 elapsed = read_tsc_low() - start;
		if (elapsed >= loops)
			break;
		cpu_relax();
		if (smp_processor_id() != cpu) {
			loops -= elapsed;
			cpu = smp_processor_id();
			start = read_tsc_low();
		}
	}
}

void (*delay_routine)(unsigned long) = loop_delay;

// Until each processor carries its own calibrated value, every processor
// uses the boot processor's.
inline unsigned long current_lpj() { return loops_per_jiffy; }

// loops = a * lpj * HZ / 4 / 2^32 + 1, in 32-bit operands with a 64-bit
// product.
inline void delay_by(u32 a)
{
	u32 per_quarter_second = (u32)(current_lpj() * (HZ / 4));
	__delay((unsigned long)(((u64)a * per_quarter_second) >> 32) + 1);
}
} // namespace

EXTERN_C void __delay(unsigned long loops)
{
	delay_routine(loops);
}

EXTERN_C void __const_udelay(unsigned long xloops)
{
	delay_by((u32)(xloops * 4));
}

// 0x431c = 4 * 4295, 4295 being 2^32 / 10^6 rounded up.
EXTERN_C void __udelay(unsigned long usecs)
{
	delay_by((u32)(usecs * 0x431c));
}

// 0x14 = 4 * 5, 5 being 2^32 / 10^9 rounded up.
EXTERN_C void __ndelay(unsigned long nsecs)
{
	delay_by((u32)(nsecs * 0x14));
}

EXTERN_C void select_tsc_delay(void)
{
	delay_routine = tsc_delay;
}

EXTERN_C int read_current_timer(unsigned long *timer_value)
{
	if (delay_routine != tsc_delay)
		return -1;
	*timer_value = read_tsc();
	return 0;
}

namespace {

// Spins until the tick count moves and returns the new value.
unsigned long wait_for_jiffy_edge()
{
	unsigned long start = read_jiffies();
	unsigned long now;
	while ((now = read_jiffies()) == start)
		cpu_relax();
	return now;
}

// Measures the delay timer's rate against ten jiffies, five times. Each
// bound brackets the jiffy edges by the reads just before and after them;
// an attempt counts only when the two bounds agree within 12.5%, which an
// interrupt storm or a stolen tick spoils.
unsigned long calibrate_delay_direct()
{
	unsigned long probe;
	if (read_current_timer(&probe) < 0)
		return 0;

	unsigned long good = 0, sum = 0;
	for (int attempt = 0; attempt < 5; attempt++) {
		unsigned long pre_start = 0, start, post_start, pre_end = 0, end, post_end;
		(void)read_current_timer(&start);
		unsigned long start_jiffies = read_jiffies();
		while (read_jiffies() <= start_jiffies + 1) {
			pre_start = start;
			(void)read_current_timer(&start);
		}
		(void)read_current_timer(&post_start);
		end = post_start;
		while (read_jiffies() <= start_jiffies + 11) {
			pre_end = end;
			(void)read_current_timer(&end);
		}
		(void)read_current_timer(&post_end);

		unsigned long rate_max = (post_end - pre_start) / 10;
		unsigned long rate_min = (pre_end - post_start) / 10;
		if (pre_start && pre_end && rate_max - rate_min < rate_max / 8) {
			good++;
			sum += rate_max;
		}
	}
	if (good)
		return sum / good;
	printk(KERN_WARNING "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
			    "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

// The largest power of two whose delay fits in one jiffy, then eight more
// bits refined one at a time.
#define LPS_PREC 8

unsigned long calibrate_delay_loop()
{
	unsigned long lpj = 1ul << 12;
	while ((lpj <<= 1) != 0) {
		unsigned long ticks = wait_for_jiffy_edge();
		__delay(lpj);
		if (read_jiffies() != ticks)
			break;
	}
	lpj >>= 1;
	unsigned long loopbit = lpj;
	for (int prec = LPS_PREC; prec && (loopbit >>= 1); prec--) {
		lpj |= loopbit;
		unsigned long ticks = wait_for_jiffy_edge();
		__delay(lpj);
		if (read_jiffies() != ticks)
			lpj &= ~loopbit;
	}
	return lpj;
}

} // namespace

// Needs the tick running on some processor unless a value is known.
EXTERN_C void calibrate_delay(void)
{
	if (preset_lpj) {
		loops_per_jiffy = preset_lpj;
		printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
	} else if (smp_processor_id() == 0 && lpj_from_tsc) {
		loops_per_jiffy = lpj_from_tsc;
		printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer "
				 "frequency.. ");
	} else if (unsigned long direct = calibrate_delay_direct()) {
		loops_per_jiffy = direct;
		printk(KERN_INFO "Calibrating delay using timer specific routine.. ");
	} else {
		loops_per_jiffy = 4096;
		printk(KERN_INFO "Calibrating delay loop... ");
		loops_per_jiffy = calibrate_delay_loop();
	}
	printk("%lu.%02lu BogoMIPS (lpj=%lu)\n", loops_per_jiffy / 500,
	       (loops_per_jiffy / 5) % 100, loops_per_jiffy);
}

int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);
