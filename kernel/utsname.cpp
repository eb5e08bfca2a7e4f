// The host-name namespace: the boot set of identity strings and the copies
// that clone and unshare make of it.
#include <quarn/utsname.h>
#include <quarn/rwsem.h>
#include <generated/compile.h>

struct uts_namespace init_uts_ns = {
	// one for init_nsproxy, one so that it is never freed
	.kref = {ATOMIC_INIT(2)},
	.name = {
		.sysname = "Quarn",
		.nodename = "(none)",
		.release = QUARN_RELEASE,
		.version = "#" QUARN_BUILD_NUMBER " SMP " QUARN_BUILD_DATE,
		.machine = "x86_64",
		.domainname = "(none)",
	},
};

DECLARE_RWSEM(uts_sem);
