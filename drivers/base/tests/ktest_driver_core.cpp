// The driver core over the real sysfs: a class device's links follow it
// when it is renamed or moved, and class interfaces hear of members old
// and new. Also the samples of its two benchmarks.
#include <quarn/device.h>
#include "../base.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/file.h>
#include <quarn/syscalls.h>
#include <quarn/sched.h>
#include <asm/processor.h>
#include "../../../fs/tests/ktest_case_tree.h"

namespace {

// The reference is dropped before the return, so the pointer serves only as a yes or no and is not
// followed.
bool has(struct kobject *dir, const char *name)
{
	struct sysfs_dirent *sd = sysfs_dirent_lookup_get(dir->sd, name);
	sysfs_dirent_put(sd);
	return sd;
}

// The devices using this are static, so there is nothing to free, but the driver core warns about
// a device that has no release function.
void plain_release(struct device *dev) {}

// The class's own directory, /sys/class/<name>.
struct kobject *class_kobj_for_test(struct dev_class *cls) { return class_kobj(cls); }

// Wipes the structure first, since static devices would otherwise carry state from an earlier run;
// dev must not be registered at that point.
void register_plain(struct ktest *t, struct device *dev, const char *name)
{
	*dev = {};
	dev->init_name = name;
	dev->release = plain_release;
	KEXPECT_EQ(t, device_register(dev), 0);
}

void links_follow_a_rename_and_a_move(struct ktest *t)
{
	static struct device a, b;
	register_plain(t, &a, "kt_parent_a");
	register_plain(t, &b, "kt_parent_b");
	struct dev_class *cls = class_create(nullptr, "kt_class");
	KEXPECT(t, !IS_ERR(cls));
	struct device *dev = device_create(cls, &a, MKDEV(240, 7), nullptr, "kt_old");
	KEXPECT(t, !IS_ERR(dev));
	// The expectations above record a failure but do not end the case, so error pointers have to
	// be stopped here before they are used.
	if (IS_ERR(cls) || IS_ERR(dev))
		return;
	// The link in the parent is named class, colon, device, so both a rename and a move have to
	// touch it.
	KEXPECT(t, has(&a.kobj, "kt_class:kt_old"));
	KEXPECT(t, has(&dev->kobj, "device"));
	KEXPECT(t, has(&dev->kobj, "subsystem"));
	KEXPECT(t, has(&dev->kobj, "dev"));
	KEXPECT(t, has(&dev->kobj, "uevent"));
	KEXPECT(t, has(&dev->kobj, "power"));
	// The character device directory is keyed by major and minor: MKDEV(240, 7) appears as
	// "240:7".
	KEXPECT(t, has(sysfs_dev_char_kobj, "240:7"));

	KEXPECT_EQ(t, device_rename(dev, "kt_new"), 0);
	KEXPECT(t, !strcmp(dev_name(dev), "kt_new"));
	KEXPECT(t, has(&a.kobj, "kt_class:kt_new"));
	// Checking that the old name is gone catches a rename that adds a second link instead of
	// replacing the first.
	KEXPECT(t, !has(&a.kobj, "kt_class:kt_old"));

	KEXPECT_EQ(t, device_move(dev, &b), 0);
	KEXPECT_EQ(t, dev->parent, &b);
	KEXPECT(t, has(&b.kobj, "kt_class:kt_new"));
	KEXPECT(t, !has(&a.kobj, "kt_class:kt_new"));
	// The "device" link leads to the parent, so it has to survive being pointed at the new one.
	KEXPECT(t, has(&dev->kobj, "device"));

	// The device is found by class and number, not by pointer; dev must not be used after this.
	// The parents stay registered until the end so that their directories can still be searched.
	device_destroy(cls, MKDEV(240, 7));
	KEXPECT(t, !has(&b.kobj, "kt_class:kt_new"));
	KEXPECT(t, !has(sysfs_dev_char_kobj, "240:7"));
	class_destroy(cls);
	device_unregister(&a);
	device_unregister(&b);
}

// A device of the class inside its parent's directory: a partition gets
// only "subsystem", any other type the class-directory, "device" and
// parent links as well.
void partitions_get_no_class_links(struct ktest *t)
{
	struct dev_class *cls = class_create(nullptr, "kt_disks");
	KEXPECT(t, !IS_ERR(cls));
	if (IS_ERR(cls))
		return;
	struct device *disk = device_create(cls, nullptr, MKDEV(242, 0), nullptr, "ktdisk");
	KEXPECT(t, !IS_ERR(disk));
	// The type is what separates the two rows; apart from number and name, the devices are set up
	// alike.
	static const struct device_type partition = {.name = "partition"};
	static const struct device_type other = {.name = "ktslice"};
	const struct {
		const struct device_type *type;
		bool links;
	} rows[] = {{&partition, false}, {&other, true}};
	for (unsigned int i = 0; !IS_ERR(disk) && i < ARRAY_SIZE(rows); i++) {
		// One static device serves both rounds, so the put_device at the end of a round must drop
		// the last reference before the next round clears it.
		static struct device part;
		part = {};
		// Initialising and adding are separate steps here so that class, parent, type and number
		// are in place before device_add builds the directory and links.
		device_initialize(&part);
		part.cls = cls;
		part.parent = disk;
		part.type = rows[i].type;
		// The disk holds 242:0, so the rounds use 242:1 and 242:2, named ktdisk1 and ktdisk2.
		part.devt = MKDEV(242, 1 + i);
		part.release = plain_release;
		KEXPECT_EQ(t, dev_set_name(&part, "ktdisk%u", 1 + i), 0);
		KEXPECT_EQ(t, device_add(&part), 0);
		char parent_link[32];
		snprintf(parent_link, sizeof(parent_link), "kt_disks:%s", dev_name(&part));
		// The device sits directly in the disk's directory, with no class directory in between.
		KEXPECT_EQ(t, part.kobj.parent, &disk->kobj);
		KEXPECT(t, has(&part.kobj, "subsystem"));
		KEXPECT(t, has(&part.kobj, "dev"));
		KEXPECT_EQ(t, has(&part.kobj, "device"), rows[i].links);
		KEXPECT_EQ(t, has(&disk->kobj, parent_link), rows[i].links);
		KEXPECT_EQ(t, has(class_kobj_for_test(cls), dev_name(&part)), rows[i].links);
		// device_del takes the device out of sysfs but keeps the reference, so dev_name is still
		// valid for the two checks that follow.
		device_del(&part);
		KEXPECT(t, !has(&disk->kobj, parent_link));
		KEXPECT(t, !has(class_kobj_for_test(cls), dev_name(&part)));
		put_device(&part);
	}
	device_destroy(cls, MKDEV(242, 0));
	class_destroy(cls);
}

// Both counters are shared with the callbacks and reset by the case before it registers its
// interface.
int added, removed;
int count_add(struct device *dev, struct class_interface *intf) { return added++, 0; }
void count_remove(struct device *dev, struct class_interface *intf) { removed++; }

void interfaces_hear_of_every_member(struct ktest *t)
{
	struct dev_class *cls = class_create(nullptr, "kt_intf");
	KEXPECT(t, !IS_ERR(cls));
	if (IS_ERR(cls))
		return;
	struct device *old = device_create(cls, nullptr, 0, nullptr, "kt_m0");
	static struct class_interface intf;
	intf = {.cls = cls, .add_dev = count_add, .remove_dev = count_remove};
	added = removed = 0;
	KEXPECT_EQ(t, class_interface_register(&intf), 0);
	// kt_m0 existed before the interface, so this first call comes from registration going through
	// the present members.
	KEXPECT_EQ(t, added, 1);
	struct device *late = device_create(cls, nullptr, 0, nullptr, "kt_m1");
	KEXPECT_EQ(t, added, 2);
	device_unregister(late);
	KEXPECT_EQ(t, removed, 1);
	class_interface_unregister(&intf);
	// Unregistering the interface reports the members still there as removed: kt_m1 gave the first
	// call, kt_m0 gives the second.
	KEXPECT_EQ(t, removed, 2);
	device_unregister(old);
	static struct class_interface none;
	none = {};
	// An interface without a class has nothing to join and is refused.
	KEXPECT_EQ(t, class_interface_register(&none), -ENODEV);
	class_destroy(cls);
}

} // namespace

// device_create and device_destroy of a class device with a device number
// (kernel/tests/ktest_bench.cpp).
extern "C" int class_device_add_remove_samples(struct ktest *t, u64 *samples, int runs)
{
	// The class is made once, outside the timed part. samples must have room for runs entries; the
	// result says how many were filled.
	struct dev_class *cls = class_create(nullptr, "ktest_bench");
	if (IS_ERR(cls)) {
		ktest_fail(t, __FILE__, __LINE__, "class not made: %ld", PTR_ERR(cls));
		return 0;
	}
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		struct device *dev = device_create(cls, nullptr, MKDEV(241, 0), nullptr, "bench0");
		if (IS_ERR(dev)) {
			ktest_fail(t, __FILE__, __LINE__, "device not made: %ld", PTR_ERR(dev));
			break;
		}
		// Destroying the device inside the timed part also frees its name and number for the next
		// round.
		device_destroy(cls, MKDEV(241, 0));
		samples[n] = rdtsc() - t0;
	}
	class_destroy(cls);
	return n;
}

// Open, read and close of ttyS0's "uevent" in a sysfs of the case's own.
extern "C" int uevent_file_read_samples(struct ktest *t, u64 *samples, int runs)
{
	ktest_case_tree tree(t, "driver_bench");
	if (!tree.ok)
		return 0;
	// Sysfs is mounted inside the case's own tree, so the path opened below resolves there.
	KEXPECT_EQ(t, sys_mkdir(as_user{"/sys"}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/sys"}, as_user{"sysfs"}, 0, as_user{nullptr}), 0);
	static char buf[4096];
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		struct file *f = filp_open("/sys/class/tty/ttyS0/uevent", O_RDONLY, 0);
		if (IS_ERR(f)) {
			ktest_fail(t, __FILE__, __LINE__, "open failed: %ld", PTR_ERR(f));
			break;
		}
		ssize_t r = vfs_read(f, buf, sizeof(buf), &f->f_pos);
		(void)filp_close(f, current->files);
		// The file is closed before this test, so a failed read leaves nothing open. An empty read
		// counts as a failure too, since it would time no real work.
		if (r <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "read failed: %ld", (long)r);
			break;
		}
		samples[n] = rdtsc() - t0;
	}
	return n;
}

KTEST_SUITE(driver_core, "driver_core", KTEST_LATE,
	    {"links follow a rename and a move", links_follow_a_rename_and_a_move},
	    {"interfaces hear of every member", interfaces_hear_of_every_member},
	    {"partitions get no class links", partitions_get_no_class_links});
