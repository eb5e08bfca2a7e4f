// Start-up: the listing, the manager and the template before the
// algorithms, so that the first registration already finds them.
#include "internal.h"
#include <quarn/init.h>
#include <quarn/printk.h>

static int __init crypto_start(void)
{
	static int (*const steps[])(void) = {
		crypto_proc_init, cryptomgr_init, hmac_module_init, md5_mod_init, sha1_generic_mod_init, crc32c_mod_init,
	};
	for (auto step : steps) {
		if (int err = step(); err)
			printk(KERN_ERR "crypto: start-up step failed: %d\n", err);
	}
	return 0;
}
device_initcall(crypto_start);
