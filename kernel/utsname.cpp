// The host-name namespace: the boot set of identity strings and the copies
// that clone and unshare make of it.
#include <quarn/utsname.h>
#include <quarn/nsproxy.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>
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

extern "C" {

struct uts_namespace *copy_utsname(unsigned long flags, struct uts_namespace *old)
{
	if (!(flags & CLONE_NEWUTS)) {
		get_uts_ns(old);
		return old;
	}
	auto *ns = static_cast<struct uts_namespace *>(kmalloc(sizeof(struct uts_namespace), GFP_KERNEL));
	if (!ns)
		return static_cast<struct uts_namespace *>(ERR_PTR(-ENOMEM));
	down_read(&uts_sem);
	memcpy(&ns->name, &old->name, sizeof(ns->name));
	up_read(&uts_sem);
	kref_init(&ns->kref);
	return ns;
}
EXPORT_SYMBOL(copy_utsname);

struct new_utsname *utsname(void) { return &current->nsproxy->uts_ns->name; }

void free_uts_ns(struct kref *kref) { kfree(container_of(kref, struct uts_namespace, kref)); }
EXPORT_SYMBOL(free_uts_ns);

} // extern "C"
