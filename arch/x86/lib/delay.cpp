// Busy-wait delays: a counted loop until the TSC is known, then the TSC.
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <asm/irqflags.h>
#include <asm/pda.h>


// A boot processor of a few MHz waits at least as long as asked with this
// until calibration replaces it.
unsigned long loops_per_jiffy = 4096;
unsigned long preset_lpj;
unsigned long lpj_from_tsc;

namespace {

// On the host the shims stand in for the counter so that tests can drive
// it.
#ifdef QUARN_HOST
EXTERN_C unsigned long host_rdtsc(void);
inline unsigned long read_tsc() { return host_rdtsc(); }
#else
inline unsigned long read_tsc()
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long)hi << 32) | lo;
}
#endif
inline u32 read_tsc_low() { return (u32)read_tsc(); }

void loop_delay(unsigned long loops)
{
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

// Only the calibrations that need no tick are here: the "lpj=" preset and
// the value derived from the TSC frequency. Without either the current
// value stays; the measured calibrations come with the tick.
EXTERN_C void calibrate_delay(void)
{
	if (preset_lpj) {
		loops_per_jiffy = preset_lpj;
		printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
	} else if (smp_processor_id() == 0 && lpj_from_tsc) {
		loops_per_jiffy = lpj_from_tsc;
		printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer "
				 "frequency.. ");
	} else {
		return;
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
