// A test module whose init returns 1: loaded with a warning.
#include <quarn/module.h>

static int __init qtest_one_init(void) { return 1; }
static void qtest_one_exit(void) {}

module_init(qtest_one_init);
module_exit(qtest_one_exit);
