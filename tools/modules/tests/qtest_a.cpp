// A test module: two exported functions, one in each table, a version,
// and messages at init and exit that the boot checks wait for.
#include <quarn/module.h>
#include <quarn/printk.h>

extern "C" int qtest_a_add(int a, int b) { return a + b; }
EXPORT_SYMBOL(qtest_a_add);

extern "C" int qtest_a_gpl(int a) { return a * 2; }
EXPORT_SYMBOL_GPL(qtest_a_gpl);

MODULE_VERSION("1.2");

static int __init qtest_a_init(void)
{
	printk(KERN_INFO "qtest_a: init, 2+3=%d\n", qtest_a_add(2, 3));
	return 0;
}

static void qtest_a_exit(void) { printk(KERN_INFO "qtest_a: exit\n"); }

module_init(qtest_a_init);
module_exit(qtest_a_exit);
