// A test module that binds the first one's export: loading it alone
// fails, and while it is loaded the first one cannot go.
#include <quarn/module.h>
#include <quarn/printk.h>

extern "C" int qtest_a_add(int a, int b);

static int __init qtest_b_init(void)
{
	printk(KERN_INFO "qtest_b: 2+3=%d\n", qtest_a_add(2, 3));
	return 0;
}

static void qtest_b_exit(void) {}

module_init(qtest_b_init);
module_exit(qtest_b_exit);
