// Stand-ins for the memory-management routines of this folder that are not
// built yet. Each goes when its owner lands.
#include <quarn/extable.h>
#include <quarn/printk.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/fault.h>

EXTERN_C_BEGIN

EXTERN_C_END
