// The vsyscall page. Its entries run in user mode at the page's fixed
// address, so they touch nothing outside the page: they reach its data
// through fixed addresses, call only each other (the page keeps its
// layout in both mappings) and fall back to real system calls. The kernel
// writes the same data through the image's copy.
#include <quarn/bug.h>
#include <quarn/clocksource.h>
#include <quarn/cpu.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/tss.h>
#include <asm/vsyscall.h>

#define MSR_TSC_AUX 0xc0000103
#define __VSYSCALL(n) __attribute__((section(".vsyscall_" #n), used, __noinline__))

__section(".vsyscall_gtod_data") struct vsyscall_gtod_data vsyscall_gtod_data = {
    .seq = 0, .pad = 0, .lock = __SPIN_LOCK_UNLOCKED(vsyscall_gtod_data.lock), .sysctl_enabled = 1,
};
__section(".vsyscall_vgetcpu_mode") int vgetcpu_mode;

namespace {

// The user-mode views of the page's data.
__always_inline const volatile struct vsyscall_gtod_data *user_gtod(void)
{
	return (const volatile struct vsyscall_gtod_data *)(VSYSCALL_START + VSYSCALL_GTOD_OFFSET);
}

__always_inline long user_syscall2(long nr, long a, long b)
{
	long ret;
	__asm__ __volatile__("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}

__always_inline unsigned user_read_seq(const volatile struct vsyscall_gtod_data *g)
{
	unsigned seq;
	while ((seq = g->seq) & 1)
		__asm__ __volatile__("pause");
	__asm__ __volatile__("" ::: "memory");
	return seq;
}

} // namespace

extern "C" __VSYSCALL(0) int vgettimeofday(struct timeval *tv, struct timezone *tz)
{
	const volatile struct vsyscall_gtod_data *g = user_gtod();
	if (tv) {
		u64 sec, cycles, last, mask;
		u64 nsec;
		u32 mult, shift;
		unsigned seq;
		do {
			seq = user_read_seq(g);
			if (!g->sysctl_enabled || !g->vread) {
				user_syscall2(96, (long)tv, 0);
				goto zone;
			}
			cycles = ((u64(*)(void))g->vread)();
			last = g->cycle_last;
			mask = g->mask;
			mult = g->mult;
			shift = g->shift;
			sec = g->wall_sec;
			nsec = g->wall_nsec;
			__asm__ __volatile__("" ::: "memory");
		} while (g->seq != seq);
		nsec += (((cycles - last) & mask) * mult) >> shift;
		while (nsec >= NSEC_PER_SEC) {
			nsec -= NSEC_PER_SEC;
			sec++;
		}
		tv->tv_sec = (long)sec;
		tv->tv_usec = (long)(nsec / 1000);
	}
zone:
	if (tz) {
		tz->tz_minuteswest = g->tz_minuteswest;
		tz->tz_dsttime = g->tz_dsttime;
	}
	return 0;
}

extern "C" __VSYSCALL(1) long vtime(long *t)
{
	if (!user_gtod()->sysctl_enabled)
		return user_syscall2(201, (long)t, 0);
	struct timeval tv;
	vgettimeofday(&tv, nullptr);
	if (t)
		*t = tv.tv_sec;
	return tv.tv_sec;
}

static_assert(VSYSCALL_START + VSYSCALL_JIFFIES_OFFSET == 0xffffffffff600880ul &&
	      VSYSCALL_START + VSYSCALL_VGETCPU_MODE_OFFSET == 0xffffffffff600860ul);
// vgetcpu(cpu, node, cache): the cache holds the jiffy it was filled in
// and the encoded number (processor in bits 0-11, node above). Written
// out by hand: the compiler's version outgrows the entry's 96 bytes.
__asm__(".pushsection .vsyscall_2, \"ax\"\n"
	".globl vgetcpu\n"
	".type vgetcpu, @function\n"
	"vgetcpu:\n\t"
	"movq %rdx, %r9\n\t" // rdtscp takes rdx
	"movq 0xffffffffff600880, %r8\n\t"
	"testq %r9, %r9\n\t"
	"jz 1f\n\t"
	"cmpq (%r9), %r8\n\t"
	"jne 1f\n\t"
	"movl 8(%r9), %ecx\n\t"
	"jmp 3f\n"
	"1:\tcmpl $" __stringify(VGETCPU_RDTSCP) ", 0xffffffffff600860\n\t"
	"jne 2f\n\t"
	"rdtscp\n\t"
	"jmp 4f\n"
	"2:\tmovl $" __stringify(__PER_CPU_SEG) ", %ecx\n\t"
	"lsl %ecx, %ecx\n"
	"4:\ttestq %r9, %r9\n\t"
	"jz 3f\n\t"
	"movq %r8, (%r9)\n\t"
	"movq %rcx, 8(%r9)\n"
	"3:\ttestq %rdi, %rdi\n\t"
	"jz 5f\n\t"
	"movl %ecx, %eax\n\t"
	"andl $0xfff, %eax\n\t"
	"movl %eax, (%rdi)\n"
	"5:\ttestq %rsi, %rsi\n\t"
	"jz 6f\n\t"
	"shrl $12, %ecx\n\t"
	"movl %ecx, (%rsi)\n"
	"6:\txorl %eax, %eax\n\t"
	"ret\n"
	".size vgetcpu, . - vgetcpu\n"
	".popsection");
extern "C" long vgetcpu(unsigned *cpu, unsigned *node, void *cache);

// The kernel's side.

void update_vsyscall(struct timespec *wall, struct clocksource *clock)
{
	struct vsyscall_gtod_data *g = &vsyscall_gtod_data;
	// Not a guard: this file is built for size and would keep its
	// members out of line.
	unsigned long flags;
	spin_lock_irqsave(&g->lock, flags);
	WRITE_ONCE(g->seq, g->seq + 1);
	barrier(); // x86 keeps stores in order
	g->vread = (u64)clock->vread;
	g->cycle_last = clock->last_cycles;
	g->mask = clock->mask;
	g->mult = clock->mult;
	g->shift = clock->shift;
	g->wall_sec = wall->tv_sec;
	g->wall_nsec = (u32)wall->tv_nsec;
	g->wtm_sec = wall_to_monotonic.tv_sec;
	g->wtm_nsec = wall_to_monotonic.tv_nsec;
	barrier(); // x86 keeps stores in order
	WRITE_ONCE(g->seq, g->seq + 1);
	spin_unlock_irqrestore(&g->lock, flags);
}

void update_vsyscall_tz(void)
{
	struct vsyscall_gtod_data *g = &vsyscall_gtod_data;
	unsigned long flags;
	spin_lock_irqsave(&g->lock, flags);
	WRITE_ONCE(g->seq, g->seq + 1);
	barrier(); // x86 keeps stores in order
	g->tz_minuteswest = sys_tz.tz_minuteswest;
	g->tz_dsttime = sys_tz.tz_dsttime;
	barrier(); // x86 keeps stores in order
	WRITE_ONCE(g->seq, g->seq + 1);
	spin_unlock_irqrestore(&g->lock, flags);
}

void map_vsyscall(void)
{
	// Present, user, accessed, global; read-only and executable.
	fixmap_set(FIX_VSYSCALL_FIRST_PAGE, __pa_symbol(__vsyscall_0),
		   __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_GLOBAL));
}

void set_cpu_number_encoding(void *unused)
{
	unsigned long cpu = smp_processor_id();
	unsigned long node = 0;
	if (boot_cpu_has(X86_FEATURE_RDTSCP))
		wrmsr(MSR_TSC_AUX, (node << 12) | cpu);
	// Base 0, limit = the number; present, privilege 3, read-only
	// expand-down data, so only lsl reads anything from it.
	unsigned long limit = (node << 12) | cpu;
	u64 d = (limit & 0xffff) | (0xf4ull << 40) | (((limit >> 16) & 0xf) << 48);
	cpu_gdt_pages[cpu]->gdt[GDT_ENTRY_PER_CPU] = d;
}

static int vsyscall_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	long cpu = (long)hcpu;
	if (action == CPU_ONLINE)
		(void)smp_call_function_single((int)cpu, set_cpu_number_encoding, nullptr, 1);
	return NOTIFY_DONE;
}

static struct notifier_block vsyscall_cpu_nb = {.notifier_call = vsyscall_cpu_notify};

// kernel.vsyscall64: 0 makes the entries take the real calls.
static struct ctl_table vsyscall_table[] = {
	{.procname = "vsyscall64", .data = &vsyscall_gtod_data.sysctl_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};
static struct ctl_table vsyscall_root_table[] = {
	{.ctl_name = 1, .procname = "kernel", .mode = 0555, .child = vsyscall_table},
	{},
};

static int __init vsyscall_init(void)
{
	BUG_ON((unsigned long)&vgettimeofday != (unsigned long)__vsyscall_0);
	BUG_ON((unsigned long)&vtime != (unsigned long)__vsyscall_0 + 0x400);
	BUG_ON((unsigned long)&vgetcpu != (unsigned long)__vsyscall_0 + 0x800);
	if (!register_sysctl_table(vsyscall_root_table))
		printk(KERN_WARNING "vsyscall: no kernel.vsyscall64 sysctl\n");
	(void)on_each_cpu(set_cpu_number_encoding, nullptr, 1);
	if (int err = register_cpu_notifier(&vsyscall_cpu_nb); err)
		printk(KERN_WARNING "vsyscall: no processor-number encoding for processors to come: %d\n", err);
	return 0;
}
device_initcall(vsyscall_init);
