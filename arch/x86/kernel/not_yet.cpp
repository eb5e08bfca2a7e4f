// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/sched.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/time.h>
#include <quarn/clocksource.h>
#include <quarn/errno.h>
#include <quarn/acpi.h>
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/fixmap.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/mpspec.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/timer.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <quarn/syscalls.h>

EXTERN_C_BEGIN
// Processors listed but disabled: counted only.
int disabled_cpu_count;

EXTERN_C_END
