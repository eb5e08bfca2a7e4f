// Stand-ins for what this folder does not build yet, one per missing
// routine; the code that brings each owner deletes its stand-in here.
#include <quarn/sched.h>
#include <quarn/rtmutex.h>
#include <quarn/module.h>
#include <quarn/kmod.h>
#include <quarn/profile.h>
#include <quarn/binfmts.h>
#include <quarn/cn_proc.h>
#include <quarn/errno.h>
#include <quarn/kexec.h>
#include <quarn/signal.h>
#include <quarn/hrtimer.h>
#include "sched_rq.h"
#include <quarn/compat_process.h>
#include <asm/compat_convert.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

extern "C" {

// Starting a loaded kernel image: none can be loaded yet.
int kernel_kexec(void) { return -EINVAL; }

// Crash dumps (kexec): no dump kernel can be loaded, so there is none to start.
void crash_kexec(struct entry_regs *regs) {}
// The dump's per-processor notes (kexec): with no dump kernel there is
// nothing to save them for.
void crash_save_cpu(struct entry_regs *regs, int cpu) {}

} // extern "C"
