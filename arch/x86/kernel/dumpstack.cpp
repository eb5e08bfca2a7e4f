// Stack dumps: the call chain by frame pointers, each return address with
// its symbol. The trap code's full oops report builds on this.
#include <quarn/compiler.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/panic.h>
#include <quarn/printk.h>

static bool on_stack(unsigned long base, unsigned long p)
{
	return p >= base && p + 16 <= base + THREAD_SIZE;
}

extern "C" void show_trace(unsigned long bp)
{
	printk(KERN_WARNING "Call Trace:\n");
	unsigned long base = bp & ~(unsigned long)(THREAD_SIZE - 1);
	for (int depth = 0; depth < 64 && on_stack(base, bp); depth++) {
		unsigned long *frame = (unsigned long *)bp;
		unsigned long ret = frame[1];
		if (!ret)
			break;
		printk(KERN_WARNING " [<%016lx>] %pS\n", ret, (void *)ret);
		if (frame[0] <= bp)
			break;
		bp = frame[0];
	}
}

int dump_stack_in_progress;

extern "C" void dump_stack(void)
{
	struct task_struct *tsk = current;
	dump_stack_in_progress++;
	printk(KERN_WARNING "Pid: %d, comm: %.20s %s\n", tsk ? tsk->pid : 0, tsk ? tsk->comm : "",
	       print_tainted());
	show_trace((unsigned long)__builtin_frame_address(0));
	dump_stack_in_progress--;
}
