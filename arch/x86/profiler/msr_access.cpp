// The counter registers and the local APIC as the models reach them, and
// what the user writes to choose the counters' events.
#include "counter_model.h"
#include <asm/apic.h>
#include <asm/processor.h>

struct counter_setting counter_config[PROF_MAX_COUNTERS];

static void native_read(u32 msr, u32 *low, u32 *high)
{
	u64 v = rdmsr(msr);
	*low = (u32)v;
	*high = (u32)(v >> 32);
}
static void native_write(u32 msr, u32 low, u32 high) { wrmsr(msr, (u64)high << 32 | low); }

const struct prof_msr_ops native_prof_msr = {
	.read = native_read,
	.write = native_write,
	.apic_read = apic_read,
	.apic_write = apic_write,
};
const struct prof_msr_ops *prof_msr = &native_prof_msr;
