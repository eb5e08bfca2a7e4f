// A test module whose init fails with -ENODEV: nothing of it may stay.
#include <quarn/module.h>
#include <quarn/errno.h>

static int __init qtest_fail_init(void) { return -ENODEV; }
static void qtest_fail_exit(void) {}

module_init(qtest_fail_init);
module_exit(qtest_fail_exit);
