// The loading call, the reboot command that starts a loaded image, and the
// crash path that starts the dump kernel.
#include <quarn/capability.h>
#include <quarn/ioport.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <quarn/kexec.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/sched.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <quarn/export.h>
#include <asm/desc.h>
#include <asm/ptrace.h>

EXTERN_C_BEGIN
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
EXTERN_C_END

// Loading, starting and the crash path; the crash path only tries it, so
// that a crash while an image is loading does not wait for the loader.
static DEFINE_MUTEX(kexec_mutex);

namespace {

struct kexec_mutex_try {
	bool held = mutex_trylock(&kexec_mutex);
	~kexec_mutex_try()
	{
		if (held)
			mutex_unlock(&kexec_mutex);
	}
};

bool crash_entry_ok(unsigned long entry) { return entry >= crashk_res.start && entry <= crashk_res.end; }

int load_image(struct kimage **dest, unsigned long entry, unsigned long nr_segments,
	       const struct kexec_segment *segments, unsigned int type)
{
	if (type == KEXEC_TYPE_CRASH && !crash_entry_ok(entry))
		return -EADDRNOTAVAIL;
	struct kimage *image;
	if (int err = kimage_alloc(&image, entry, nr_segments, segments, type); err)
		return err;
	int err = machine_kexec_prepare(image);
	for (unsigned long i = 0; !err && i < nr_segments; i++)
		err = kimage_load_segment(image, &image->segment[i]);
	if (!err)
		err = kimage_terminate(image);
	if (err) {
		kimage_free(image);
		return err;
	}
	kimage_free(__atomic_exchange_n(dest, image, __ATOMIC_SEQ_CST));
	return 0;
}

bool flags_ok(unsigned long flags, unsigned long nr_segments)
{
	unsigned long arch = flags & KEXEC_ARCH_MASK;
	return !(flags & ~(KEXEC_ARCH_MASK | KEXEC_ON_CRASH)) &&
	       (arch == KEXEC_ARCH_DEFAULT || arch == KEXEC_ARCH_X86_64) && nr_segments <= KEXEC_SEGMENT_MAX;
}

// Both calls' work, once the segments are in kernel memory (copy_err: the
// copy failed, which still unloads a crash image).
long do_kexec_load(unsigned long entry, unsigned long nr_segments, const struct kexec_segment *segments,
		   unsigned long flags, int copy_err)
{
	kexec_mutex_try lock;
	if (!lock.held)
		return -EBUSY;
	bool crash = flags & KEXEC_ON_CRASH;
	struct kimage **dest = crash ? &kexec_crash_image : &kexec_image;
	// A new crash image replaces the old one even when it fails to load:
	// a half-checked dump kernel is no better than none.
	if (crash || !nr_segments)
		kimage_free(__atomic_exchange_n(dest, nullptr, __ATOMIC_SEQ_CST));
	if (copy_err)
		return copy_err;
	if (!nr_segments)
		return 0;
	return load_image(dest, entry, nr_segments, segments, crash ? KEXEC_TYPE_CRASH : KEXEC_TYPE_DEFAULT);
}

// The crash frame when the caller has none: this very point in crash_kexec.
[[gnu::always_inline]] inline void crash_setup_regs(struct entry_regs *n, const struct entry_regs *old)
{
	if (old) {
		*n = *old;
		return;
	}
	__asm__ __volatile__("movq %%r15, %0\n\tmovq %%r14, %1\n\tmovq %%r13, %2\n\tmovq %%r12, %3\n\t"
			     "movq %%rbp, %4\n\tmovq %%rbx, %5\n\tmovq %%r11, %6\n\tmovq %%r10, %7\n\t"
			     "movq %%r9, %8\n\tmovq %%r8, %9\n\tmovq %%rax, %10\n\tmovq %%rcx, %11\n\t"
			     "movq %%rdx, %12\n\tmovq %%rsi, %13\n\tmovq %%rdi, %14\n\tmovq %%rsp, %15"
			     : "=m"(n->r15), "=m"(n->r14), "=m"(n->r13), "=m"(n->r12), "=m"(n->bp), "=m"(n->bx),
			       "=m"(n->r11), "=m"(n->r10), "=m"(n->r9), "=m"(n->r8), "=m"(n->ax), "=m"(n->cx),
			       "=m"(n->dx), "=m"(n->si), "=m"(n->di), "=m"(n->sp));
	__asm__ __volatile__("pushfq\n\tpopq %0" : "=m"(n->flags));
	__asm__ __volatile__("leaq 0(%%rip), %0" : "=r"(n->ip));
	n->orig_ax = ~0ul;
	n->cs = __KERNEL_CS;
	n->ss = __KERNEL_DS;
}

void crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("CRASHTIME=%ld", (long)get_seconds());
	update_vmcoreinfo_note();
}

} // namespace

EXTERN_C_BEGIN

long sys_kexec_load(unsigned long entry, unsigned long nr_segments, user_in<struct kexec_segment> segments,
		    unsigned long flags)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (!flags_ok(flags, nr_segments))
		return -EINVAL;
	struct kexec_segment k[KEXEC_SEGMENT_MAX];
	int err = copy_from(k, segments, nr_segments);
	return do_kexec_load(entry, nr_segments, k, flags, err);
}

// The 32-bit records widen in kernel memory: the same checks follow.
long compat_sys_kexec_load(u32 entry, u32 nr_segments, user_in<struct compat_kexec_segment> segments, u32 flags)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if ((flags & KEXEC_ARCH_MASK) == KEXEC_ARCH_DEFAULT || !flags_ok(flags, nr_segments))
		return -EINVAL;
	struct compat_kexec_segment in[KEXEC_SEGMENT_MAX];
	int err = copy_from(in, segments, nr_segments);
	struct kexec_segment k[KEXEC_SEGMENT_MAX];
	for (u32 i = 0; !err && i < nr_segments; i++)
		k[i] = {(const void *)(unsigned long)in[i].buf, in[i].bufsz, in[i].mem, in[i].memsz};
	return do_kexec_load(entry, nr_segments, k, flags, err);
}

int kernel_kexec(void)
{
	kexec_mutex_try lock;
	if (!lock.held)
		return -EBUSY;
	if (!kexec_image)
		return -EINVAL;
	kernel_restart_prepare(nullptr);
	printk(KERN_EMERG "Starting new kernel\n");
	machine_shutdown();
	machine_kexec(kexec_image);
}

bool kexec_should_crash(struct task_struct *p)
{
	return in_interrupt() || !p || p->pid == 0 || p->pid == 1 || panic_on_oops;
}

void crash_kexec(struct entry_regs *regs)
{
	kexec_mutex_try lock;
	if (!lock.held || !READ_ONCE(kexec_crash_image))
		return;
	struct entry_regs fixed;
	crash_setup_regs(&fixed, regs);
	crash_save_vmcoreinfo();
	machine_crash_shutdown(&fixed);
	machine_kexec(kexec_crash_image);
}
EXPORT_SYMBOL(crash_kexec);

EXTERN_C_END
