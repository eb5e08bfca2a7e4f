// A test module: two exported functions, one in each table, a version,
// parameters of each kind, a per-CPU int, and messages at init and exit
// that the boot checks wait for.
#include <quarn/module.h>
#include <quarn/moduleparam.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/extable.h>

extern "C" int qtest_a_add(int a, int b) { return a + b; }
EXPORT_SYMBOL(qtest_a_add);

extern "C" int qtest_a_gpl(int a) { return a * 2; }
EXPORT_SYMBOL_GPL(qtest_a_gpl);

MODULE_VERSION("1.2");

// A note of its own, shown under /sys/module/qtest_a/notes.
static const struct {
	u32 namesz, descsz, type;
	char name[8];
	u32 desc;
} qtest_note __used __section(".note.qtest") __aligned(4) = {6, 4, 1, "qtest", 0x12345678};

static int count;
module_param(count, int, 0644);
static int vals[3];
static unsigned int nvals;
module_param_array(vals, int, &nvals, 0444);
static char *name;
module_param(name, charp, 0444);
static int flag;
module_param(flag, bool, 0444);
static unsigned char byte_val;
module_param(byte_val, byte, 0444);
static int hidden;
module_param(hidden, int, 0);

static DEFINE_PER_CPU(int, qtest_a_pcpu) = 7;

// The sum of every possible CPU's copy of the per-CPU int.
static int get_percpu_sum(char *buffer, const struct kernel_param *kp)
{
	int sum = 0, cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(qtest_a_pcpu, cpu);
	return sprintf(buffer, "%d", sum);
}
module_param_call(percpu_sum, nullptr, get_percpu_sum, nullptr, 0444);

// Writing these: take or drop a reference on the module, or warn.
static int set_hold(char *val, const struct kernel_param *kp)
{
	return try_module_get(THIS_MODULE) ? 0 : -EBUSY;
}
module_param_call(hold, set_hold, nullptr, nullptr, 0200);
static int set_release(char *val, const struct kernel_param *kp)
{
	module_put(THIS_MODULE);
	return 0;
}
module_param_call(release, set_release, nullptr, nullptr, 0200);
static int set_warn(char *val, const struct kernel_param *kp)
{
	WARN_ON(1);
	return 0;
}
module_param_call(warn, set_warn, nullptr, nullptr, 0200);

// Nothing defines it: the loader gives it the value 0.
extern "C" void qtest_a_nowhere(void) __attribute__((weak));

// A load from an unmapped address with a fix-up in the module's own
// exception table: the fault resumes at the fix-up, which reports -EFAULT.
static int probe_unmapped(void)
{
	int err = 0;
	unsigned long v = 0;
	__asm__ __volatile__("1:	movq (%2), %1\n"
			     "2:\n"
			     ".pushsection .fixup,\"ax\"\n"
			     "3:	movl %3, %0\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "+r"(v)
			     : "r"(8ul), "i"(-EFAULT));
	return err;
}

static int __init qtest_a_init(void)
{
	if (qtest_a_nowhere)
		qtest_a_nowhere();
	if (probe_unmapped() == -EFAULT)
		printk(KERN_INFO "qtest_a: fixup ok\n");
	printk(KERN_INFO "qtest_a: init, 2+3=%d\n", qtest_a_add(2, 3));
	return 0;
}

static void qtest_a_exit(void) { printk(KERN_INFO "qtest_a: exit\n"); }

module_init(qtest_a_init);
module_exit(qtest_a_exit);
