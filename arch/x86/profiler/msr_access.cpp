// The counter registers and the local APIC as the models reach them, and
// what the user writes to choose the counters' events.
#include "counter_model.h"
#include <asm/apic.h>
#include <asm/msr.h>
#include <asm/processor.h>

struct counter_setting counter_config[PROF_MAX_COUNTERS];

// A register the processor (or the emulator) lacks reads as 0 and takes
// no write, rather than faulting in the middle of a cross call.
static void native_read(u32 msr, u32 *low, u32 *high)
{
	if (rdmsr_safe(msr, low, high))
		*low = *high = 0;
}
static void native_write(u32 msr, u32 low, u32 high) { (void)wrmsr_safe(msr, low, high); }

const struct prof_msr_ops native_prof_msr = {
	.read = native_read,
	.write = native_write,
	.apic_read = apic_read,
	.apic_write = apic_write,
};
const struct prof_msr_ops *prof_msr = &native_prof_msr;
