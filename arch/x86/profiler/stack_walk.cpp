// Call chains for the profiler: the kernel stack through the stack-trace
// service, user stacks by frame pointers read without faulting.
#include "counter_model.h"
#include <quarn/profiler.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

namespace {

void ignore_warning(void *, const char *) {}
void ignore_warning_symbol(void *, const char *, unsigned long) {}
int keep_going(void *, const char *) { return 0; }

void record_address(void *data, unsigned long addr, int reliable)
{
	unsigned int *depth = (unsigned int *)data;
	if ((*depth)--)
		record_trace(addr);
}

constexpr struct stacktrace_ops backtrace_ops = {
	.warning = ignore_warning,
	.warning_symbol = ignore_warning_symbol,
	.stack = keep_going,
	.address = record_address,
};

// Two frames of {next frame pointer, return address}; the second only
// proves the first is not at the edge of readable memory.
struct frame_head {
	unsigned long next;
	unsigned long ret;
};

// The next frame, or 0 to stop.
unsigned long user_frame_step(unsigned long frame)
{
	struct frame_head head[2];
	if (!access_ok((const void *)frame, sizeof(head)))
		return 0;
	if (__copy_from_user_inatomic(head, (const void *)frame, sizeof(head)))
		return 0;
	record_trace(head[0].ret);
	return head[0].next > frame ? head[0].next : 0;
}

} // namespace

// Returns the depth left.
extern "C" unsigned int user_frame_walk(unsigned long frame, unsigned int depth)
{
	while (depth-- && frame)
		frame = user_frame_step(frame);
	return depth;
}

extern "C" void stack_walk(struct entry_regs *regs, unsigned int depth)
{
	if (!user_mode(regs)) {
		if (depth)
			dump_trace(nullptr, regs, (unsigned long *)regs->sp, 0, &backtrace_ops, &depth);
		return;
	}
	(void)user_frame_walk(regs->bp, depth);
}
