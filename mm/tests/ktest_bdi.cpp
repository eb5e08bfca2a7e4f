// Registration of backing devices in the class "bdi".
#include <quarn/backing-dev.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/string.h>

namespace {

void registration_names_by_device_number_and_unregisters_once(struct ktest *t)
{
	struct backing_dev_info bdi = {};
	KEXPECT_EQ(t, bdi_init(&bdi), 0);
	bdi_unregister(&bdi); // never registered: nothing to do
	KEXPECT(t, bdi.dev == nullptr);
	KEXPECT_EQ(t, bdi_register_dev(&bdi, (253u << 20) | 7u), 0);
	KEXPECT(t, bdi.dev != nullptr && !strcmp(dev_name(bdi.dev), "253:7"));
	KEXPECT(t, bdi.debug_dir != nullptr && bdi.debug_stats != nullptr);
	KEXPECT(t, dev_get_drvdata(bdi.dev) == &bdi);
	// A second device of the same name is the class's error, and changes
	// nothing of the first.
	struct backing_dev_info twin = {};
	KEXPECT_EQ(t, bdi_init(&twin), 0);
	KEXPECT(t, bdi_register(&twin, nullptr, "253:7") < 0);
	KEXPECT(t, twin.dev == nullptr);
	bdi_destroy(&twin);
	bdi_unregister(&bdi);
	KEXPECT(t, bdi.dev == nullptr && bdi.debug_dir == nullptr);
	bdi_unregister(&bdi);
	// The name is free again.
	KEXPECT_EQ(t, bdi_register_dev(&bdi, (253u << 20) | 7u), 0);
	bdi_destroy(&bdi);
	KEXPECT(t, bdi.dev == nullptr);
}

} // namespace

KTEST_SUITE(bdi, "bdi", KTEST_LATE,
	    {"registration names by device number and unregisters once",
	     registration_names_by_device_number_and_unregisters_once});
