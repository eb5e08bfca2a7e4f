// A test module with an init and no exit: it can never be removed.
#include <quarn/module.h>

static int __init qtest_perm_init(void) { return 0; }

module_init(qtest_perm_init);
