// Drivers and searches over published fake functions: identifier tables,
// identifiers added through "new_id", probe and remove, and the
// reference-counted searches.
#include <quarn/pci.h>
#include <asm/pgtable.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/notifier.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Runs driver registration, searches, slots and sysfs files against a bus whose configuration
// space is a small table. The suite registers the bus type once, scans bus 0 through fake_ops and
// publishes its four functions, which the fixture's tests then share. Fakes note the calls that
// reach them, and the tests compare these records with what they expect. As functions and
// references outlive a test, whatever a test takes or changes has to be given back.
EXTERN_C int driver_model_init(void);
EXTERN_C int pci_sysfs_init(void);
EXTERN_C ssize_t pci_driver_new_id(struct pci_driver *drv, const char *buf, size_t count);

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
void down_read(struct rwsem *) {}
void up_read(struct rwsem *) {}
void down_write(struct rwsem *) {}
void up_write(struct rwsem *) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
// Counts without sleeping, so a wait that comes before its complete() returns at once instead of
// hanging the test.
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x) { x->done--; }
int pcibios_assign_all_busses(void) { return 0; }
void pcibios_fixup_bus(struct pci_bus *) {}
void root_bus_apply_windows(struct pci_bus *) {}
// BAR files are mapped in user tests only.
int remap_pfn_range(struct vm_area_struct *, unsigned long, unsigned long, unsigned long, pgprot_t) { return -EAGAIN; }
int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *, int, int) { return -EAGAIN; }
void pci_fixup_device(enum pci_fixup_pass, struct pci_dev *) {}
void pci_publish_files(struct pci_dev *) {}
void pci_withdraw_files(struct pci_dev *) {}
void pci_proc_detach_bus(struct pci_bus *) {}
// What capable() answers, whatever is asked. SetUp does not reset it, so a test that sets 0 must
// set 1 again.
int admin = 1;
int capable(int) { return admin; }
void pci_msi_free_vectors(struct pci_dev *) {}
int pcibios_enable_device(struct pci_dev *, int) { return 0; }
struct pcim_devres *pci_find_managed_record(struct pci_dev *) { return nullptr; } // no managed enables here
void pcibios_disable_device(struct pci_dev *) {}
void pcibios_set_master(struct pci_dev *) {}
char *pci_arch_option(char *str) { return str; }
unsigned long pci_mem_start;
void pcibios_align_resource(void *, struct resource *, u64, u64) {}
void pci_msi_shutdown(struct pci_dev *) {}
void pci_msix_shutdown(struct pci_dev *) {}
// Binary files are kept by name, for their operations.
std::map<std::string, struct bin_attribute *> bin_files;
int sysfs_create_bin_file(struct kobject *, struct bin_attribute *attr)
{
	// The name alone is the key: a file of the same name on another function replaces the earlier
	// entry.
	bin_files[attr->attr.name] = attr;
	return 0;
}
void sysfs_remove_bin_file(struct kobject *, struct bin_attribute *attr) { bin_files.erase(attr->attr.name); }
// The directory's rename installs the new name.
int sysfs_dir_rename(struct kobject *kobj, const char *new_name) { return kobject_set_name(kobj, "%s", new_name); }
}

namespace {

// Functions on bus 0: (devfn, vendor, device, class).
struct fn_row {
	unsigned devfn;
	u16 vendor, device;
	// 24 bits. fake_read shifts them up by 8 because the register at offset 8 keeps the revision
	// in its low byte: 0x020000 is read as 0x02000000.
	u32 class_code;
};
const fn_row present[] = {
	{PCI_DEVFN(0, 0), 0x8086, 0x1237, 0x060000},
	{PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x020000},
	{PCI_DEVFN(4, 0), 0x1234, 0x11e8, 0x00ff00},
	{PCI_DEVFN(5, 0), 0x1234, 0x11e8, 0x00ff00},
};

// Writes are stored with a negative size, so one list tells both kinds: {2, -2} is a word written
// at offset 2.
std::vector<std::pair<int, int>> accesses; // (offset, size)

// Reads that start at 0 give the ids, at 8 the class. Other offsets of a present function give 0,
// so it has no BARs, no capability list and no subsystem ids. An absent function is no error: the
// call succeeds with all ones.
int fake_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	accesses.push_back({where, size});
	for (auto &f : present) {
		if (f.devfn != devfn)
			continue;
		u32 v = 0;
		if (where == 0)
			v = f.vendor | (u32)f.device << 16;
		else if (where == 8)
			v = f.class_code << 8;
		*val = v >> (8 * (where & 3));
		return 0;
	}
	*val = ~0u;
	return 0;
}
// The value is dropped, so a BAR written with all ones still reads 0, which means that it is not
// implemented.
int fake_write(struct pci_bus *, unsigned int, int where, int size, u32)
{
	accesses.push_back({where, -size});
	return 0;
}
struct pci_ops fake_ops = {fake_read, fake_write};

std::vector<std::string> probed;
unsigned long last_data;
int refuse;

// Records the call before answering, so refused probes are listed too. driver_data shows which id
// entry was matched.
int test_probe(struct pci_dev *dev, const struct pci_id_entry *id)
{
	probed.push_back(pci_name(dev));
	last_data = id->driver_data;
	return refuse;
}
void test_remove(struct pci_dev *dev) { probed.push_back(std::string("-") + pci_name(dev)); }

struct pci_bus *bus0;

class PciDriver : public ::testing::Test {
protected:
	// The bus type is registered before functions are added to it and before its kset becomes the
	// parent of "slots". The empty search has to precede the scan, after which it would find
	// something.
	static void SetUpTestSuite()
	{
		ASSERT_EQ(driver_model_init(), 0);
		ASSERT_EQ(bus_register(&pci_bus_type), 0);
		ASSERT_EQ(class_register(pci_bus_class), 0);
		EXPECT_EQ(pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr), nullptr) << "nothing published yet";
		static struct {
			int domain, node;
		} sd;
		bus0 = pci_scan_bus_parented(nullptr, 0, &fake_ops, &sd);
		ASSERT_NE(bus0, nullptr);
		pci_bus_add_devices(bus0);
		pci_slots_kset = kset_create_and_add("slots", nullptr, &bus_get_kset(&pci_bus_type)->kobj);
		ASSERT_NE(pci_slots_kset, nullptr);
	}
	// Resets the probe records only; accesses, admin, bin_files and all that hangs on bus0 carry
	// over.
	void SetUp() override
	{
		probed.clear();
		refuse = 0;
		last_data = 0;
	}
};

int refs(struct pci_dev *d) { return atomic_read(&d->dev.kobj.kref.refcount); }

// The function has class 0x00ff00, and an entry's class counts only in the bits of its mask.
// 0x020000 and 0x00ff00 differ by 0x02ff00; the mask 0xff0000 keeps 0x020000 of that, so "other
// class" fails. A mask of 0 lets every class pass. The subsystem row fails because the fake reads
// 0 there, not 0x1af4.
TEST_F(PciDriver, TablesMatchIdsAndClassUnderItsBits)
{
	struct pci_dev *edu = pci_get_slot(bus0, PCI_DEVFN(4, 0));
	ASSERT_NE(edu, nullptr);
	struct row {
		const char *what;
		pci_id_entry id;
		bool match;
	} rows[] = {
		{"exact ids", {0x1234, 0x11e8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, true},
		{"any device of the vendor", {0x1234, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, true},
		{"other device", {0x1234, 0x11e9, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, false},
		{"class under its bits", {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x00ff00, 0xffff00, 0}, true},
		{"other class", {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x020000, 0xff0000, 0}, false},
		{"subsystem given", {0x1234, 0x11e8, 0x1af4, PCI_ANY_ID, 0, 0, 0}, false},
	};
	for (const auto &r : rows) {
		pci_id_entry table[2] = {r.id, {}};
		EXPECT_EQ(pci_match_id(table, edu) == &table[0], r.match) << r.what;
	}
	// The second entry would match edu, so running past the zero entry would show.
	pci_id_entry empty[2] = {{}, {0x1234, 0x11e8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}};
	EXPECT_EQ(pci_match_id(empty, edu), nullptr) << "a table ends at its first all-zero entry";
	pci_dev_put(edu);
}

// A search drops the reference on the function passed in and returns the next one with a reference
// held, so a loop that runs to null ends with none. A caller that stops early must drop the last
// one itself.
TEST_F(PciDriver, SearchesVisitEachFunctionOnceAndLeaveNoReference)
{
	std::vector<int> before;
	std::vector<std::string> seen;
	struct pci_dev *d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))) {
		seen.push_back(pci_name(d));
		before.push_back(refs(d));
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"0000:00:00.0", "0000:00:03.0", "0000:00:04.0", "0000:00:05.0"}));
	int i = 0;
	// d is null after the first loop, so this pass starts from the beginning. A reference left
	// behind by the first pass would make the count one higher than in before.
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)))
		EXPECT_EQ(refs(d), before[i++]) << pci_name(d);
	seen.clear();
	while ((d = pci_get_device(0x1234, 0x11e8, d)))
		seen.push_back(pci_name(d));
	EXPECT_EQ(seen, (std::vector<std::string>{"0000:00:04.0", "0000:00:05.0"}));
	d = pci_get_class(0x020000, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(pci_name(d), "0000:00:03.0");
	// Passing d hands its reference back, so no pci_dev_put follows.
	EXPECT_EQ(pci_get_class(0x020000, d), nullptr);
	d = pci_get_bus_and_slot(0, PCI_DEVFN(5, 0));
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->device, 0x11e8);
	pci_dev_put(d);
	EXPECT_EQ(pci_get_bus_and_slot(1, PCI_DEVFN(5, 0)), nullptr);
	pci_id_entry table[] = {{0x8086, 0x1237, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
	EXPECT_EQ(pci_dev_present(table), 1);
	table[0].device = 0x7000;
	EXPECT_EQ(pci_dev_present(table), 0);
}

TEST_F(PciDriver, ProbeGetsItsEntryAndAddedIdsComeFirst)
{
	static const pci_id_entry ids[] = {{0x1234, 0x11e8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7}, {}};
	static struct pci_driver drv = {};
	drv.name = "edu-test";
	drv.id_list = ids;
	drv.probe = test_probe;
	drv.remove = test_remove;
	drv.dynids.keep_driver_data = 1;
	// Registration succeeds although both probes refuse. The functions stay unbound, which the
	// second half needs: new_id can then offer them to the driver again.
	refuse = -ENODEV;
	ASSERT_EQ(pci_register_driver(&drv), 0);
	EXPECT_EQ(probed, (std::vector<std::string>{"0000:00:04.0", "0000:00:05.0"}));
	EXPECT_EQ(last_data, 7u);
	struct pci_dev *edu = pci_get_slot(bus0, PCI_DEVFN(4, 0));
	EXPECT_EQ(edu->driver, nullptr) << "a refusing probe binds nothing";
	// new_id: two fields are enough; one is refused; the added id wins.
	refuse = 0;
	probed.clear();
	const char *one = "1234";
	EXPECT_EQ(pci_driver_new_id(&drv, one, strlen(one)), -EINVAL);
	// Hex fields: vendor, device, subvendor, subdevice, class, class mask, driver data; ffffffff
	// is PCI_ANY_ID. The 5 differs from the table's 7 to tell which entry was used.
	const char *seven = "1234 11e8 ffffffff ffffffff 0 0 5";
	EXPECT_EQ(pci_driver_new_id(&drv, seven, strlen(seven)), (ssize_t)strlen(seven));
	EXPECT_EQ(probed, (std::vector<std::string>{"0000:00:04.0", "0000:00:05.0"}));
	EXPECT_EQ(last_data, 5u) << "the added id is matched before the table";
	EXPECT_EQ(edu->driver, &drv);
	probed.clear();
	pci_unregister_driver(&drv);
	std::sort(probed.begin(), probed.end());
	EXPECT_EQ(probed, (std::vector<std::string>{"-0000:00:04.0", "-0000:00:05.0"}));
	EXPECT_EQ(edu->driver, nullptr);
	EXPECT_EQ(pci_dev_driver(edu), nullptr);
	// With no driver bound, a busy resource makes pci_dev_driver answer with a driver named
	// "compat". The flag is cleared below because later tests use the same function.
	edu->resource[0].flags |= IORESOURCE_BUSY;
	EXPECT_STREQ(pci_dev_driver(edu)->name, "compat");
	edu->resource[0].flags = 0;
	pci_dev_put(edu);
}

struct device_attribute *attr_named(const char *name)
{
	for (struct device_attribute *a = pci_dev_attrs; a->attr.name; a++)
		if (!strcmp(a->attr.name, name))
			return a;
	return nullptr;
}

// Seven bytes from offset 1 become a byte at 1, a word at 2 and a dword at 4, ending at 8.
// accesses is cleared first because the scan and other tests add to it. The contents of buf do not
// matter to the write, as fake_write ignores values.
TEST_F(PciDriver, UserTransfersSplitIntoAlignedAccessesWithinTheCallersLimit)
{
	struct pci_dev *edu = pci_get_slot(bus0, PCI_DEVFN(4, 0));
	char buf[16];
	accesses.clear();
	EXPECT_EQ(pci_user_config_read(edu, buf, 1, 7), 7);
	EXPECT_EQ(accesses, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {4, 4}}));
	accesses.clear();
	EXPECT_EQ(pci_user_config_write(edu, buf, 1, 3), 3);
	EXPECT_EQ(accesses, (std::vector<std::pair<int, int>>{{1, -1}, {2, -2}}));
	EXPECT_EQ(pci_user_config_limit(edu), 256);
	admin = 0;
	EXPECT_EQ(pci_user_config_limit(edu), 64) << "the header only, for others";
	admin = 1;
	pci_dev_put(edu);
}

// The rows build on one another through enable_count: disabling fails at 0, enabling raises it to
// 1, and the last row brings it back to 0. Their order is therefore part of the test.
TEST_F(PciDriver, EnableFileWantsTheAdministratorAndAKnownWord)
{
	struct pci_dev *edu = pci_get_slot(bus0, PCI_DEVFN(5, 0));
	struct device_attribute *enable = attr_named("enable");
	ASSERT_NE(enable, nullptr);
	struct row {
		const char *what, *text;
		int admin;
		ssize_t result;
		int count_after;
	} rows[] = {
		{"not an administrator", "1", 0, -EPERM, 0},
		{"unknown word", "x", 1, -EINVAL, 0},
		{"disable while not enabled", "0", 1, -EIO, 0},
		{"enable", "1", 1, 1, 1},
		{"disable", "0", 1, 1, 0},
	};
	for (const auto &r : rows) {
		admin = r.admin;
		EXPECT_EQ(enable->store(&edu->dev, enable, r.text, strlen(r.text)), r.result) << r.what;
		EXPECT_EQ(atomic_read(&edu->enable_count), r.count_after) << r.what;
	}
	admin = 1;
	struct device_attribute *parity = attr_named("broken_parity_status");
	EXPECT_EQ(parity->store(&edu->dev, parity, "x", 1), -EINVAL);
	EXPECT_EQ(parity->store(&edu->dev, parity, "1", 1), 1);
	EXPECT_EQ(edu->broken_parity_status, 1u);
	char out[64];
	struct device_attribute *msi_bus = attr_named("msi_bus");
	EXPECT_EQ(msi_bus->show(&edu->dev, msi_bus, out), 0) << "empty for a function without a bus behind it";
	pci_dev_put(edu);
}

// Reads the first default attribute through the ktype's show, as sysfs would. An error is returned
// as its number in text, so a failed comparison prints it.
std::string slot_address(struct pci_slot *slot)
{
	char buf[64] = {};
	struct attribute *address = slot->kobj.ktype->default_attributes[0];
	ssize_t n = slot->kobj.ktype->sysfs_ops->show(&slot->kobj, address, buf);
	return n < 0 ? std::to_string(n) : std::string(buf, (size_t)n);
}

// three and dup are each obtained twice, so both need two pci_destroy_slot calls. The two
// placeholders hold one reference each and go in the final loop.
TEST_F(PciDriver, SlotsAreSharedByNumberAndNamedUniquely)
{
	struct pci_slot *three = pci_create_slot(bus0, 3, "3", nullptr);
	ASSERT_FALSE(IS_ERR(three));
	EXPECT_STREQ(kobject_name(&three->kobj), "3");
	EXPECT_EQ(three->kobj.parent, &pci_slots_kset->kobj);
	EXPECT_EQ(slot_address(three), "0000:00:03\n");
	EXPECT_EQ(pci_create_slot(bus0, 3, "other", nullptr), three) << "the same number: the same slot, its name kept";
	struct pci_slot *dup = pci_create_slot(bus0, 4, "3", nullptr);
	ASSERT_FALSE(IS_ERR(dup));
	EXPECT_STREQ(kobject_name(&dup->kobj), "3-1");
	// Number -1 makes a placeholder: its address shows domain and bus only, until
	// pci_update_slot_number gives it a device number.
	struct pci_slot *placeholder = pci_create_slot(bus0, -1, "3", nullptr);
	ASSERT_FALSE(IS_ERR(placeholder));
	EXPECT_STREQ(kobject_name(&placeholder->kobj), "3-2");
	EXPECT_EQ(slot_address(placeholder), "0000:00\n");
	EXPECT_NE(pci_create_slot(bus0, -1, "3", nullptr), placeholder) << "placeholders are never shared";

	// A hot-plug driver taking a slot renames it; a second one is refused.
	static struct {
		int dummy;
	} controller;
	// Only the address is of use, as a non-null owner. No hotplug_slot lies behind it, so nothing
	// may read through it.
	auto *hp = (struct hotplug_slot *)&controller;
	EXPECT_EQ(pci_create_slot(bus0, 4, "hp", hp), dup);
	EXPECT_STREQ(kobject_name(&dup->kobj), "hp");
	// Marks the slot as taken: the next request that names a hot-plug owner gets -EBUSY.
	dup->hotplug = hp;
	int before = atomic_read(&dup->kobj.kref.refcount);
	EXPECT_EQ(pci_create_slot(bus0, 4, "hp", hp), ERR_PTR(-EBUSY));
	EXPECT_EQ(atomic_read(&dup->kobj.kref.refcount), before) << "the refusal keeps no reference";
	pci_destroy_slot(dup);
	pci_destroy_slot(dup);

	host_log.clear();
	pci_update_slot_number(placeholder, 9);
	EXPECT_EQ(placeholder->number, 9);
	EXPECT_EQ(slot_address(placeholder), "0000:00:09\n");

	// Each creation holds a reference; the last drop unlinks the slot.
	pci_destroy_slot(three);
	EXPECT_EQ(list_first_entry(&bus0->slots, struct pci_slot, list)->bus, bus0);
	// The lookup takes a reference. Unless it is dropped, the second destroy is not the last drop
	// and "3" would still be found.
	struct kobject *k = kset_find_obj(pci_slots_kset, "3");
	EXPECT_EQ(k, &three->kobj);
	kobject_put(k);
	pci_destroy_slot(three);
	EXPECT_EQ(kset_find_obj(pci_slots_kset, "3"), nullptr);
	EXPECT_EQ(kset_find_obj(pci_slots_kset, "hp"), nullptr);
	// The safe form fetches the next entry beforehand, as pci_destroy_slot unlinks the current one
	// with its last reference.
	struct pci_slot *s, *n;
	list_for_each_entry_safe(s, n, &bus0->slots, list)
		pci_destroy_slot(s);
	EXPECT_TRUE(list_empty(&bus0->slots));
	EXPECT_EQ(pci_create_slot(bus0, 3, "", nullptr), ERR_PTR(-EINVAL));
}

// VPD of 16 bytes whose operations move what a capability would: reads up
// to the end of the current dword, writes a whole aligned dword.
struct vpd_calls {
	// No position equals -1, so no read fails by default; assigning {} brings this value back
	// along with zero counts.
	int reads, writes, fail_at = -1;
} vpd_seen;
// Each byte carries its offset: position 5 yields 0xa5. Ten bytes asked for at 2 return 2, up to
// the end of the dword, and the caller must ask again for the rest.
int fake_vpd_read(struct pci_dev *, int pos, int size, char *buf)
{
	vpd_seen.reads++;
	if (pos == vpd_seen.fail_at)
		return -ETIMEDOUT;
	int n = std::min(size, 4 - (pos & 3));
	for (int i = 0; i < n; i++)
		buf[i] = (char)(0xa0 + pos + i);
	return n;
}
int fake_vpd_write(struct pci_dev *, int pos, int size, const char *)
{
	vpd_seen.writes++;
	return (pos & 3) || size < 4 ? -EINVAL : 4;
}
const struct pci_vpd_ops fake_vpd_ops = {fake_vpd_read, fake_vpd_write, nullptr};

TEST_F(PciDriver, VpdFileIsClippedToItsSizeAndMovesADwordPerCall)
{
	struct pci_dev *edu = pci_get_slot(bus0, PCI_DEVFN(5, 0));
	struct pci_vpd vpd {};
	vpd.len = 16;
	vpd.ops = &fake_vpd_ops;
	// Attached before pci_sysfs_init, which creates the file and gives it the size in vpd.len.
	edu->vpd = &vpd;
	ASSERT_EQ(pci_sysfs_init(), 0) << "creates the files of every function already published";
	ASSERT_TRUE(bin_files.count("vpd"));
	struct bin_attribute *file = bin_files["vpd"];
	EXPECT_EQ(file->attr.mode, 0600);
	EXPECT_EQ(file->size, 16u);
	EXPECT_EQ(vpd.attr, file);
	struct kobject *k = &edu->dev.kobj;
	char buf[32];
	struct row {
		const char *what;
		loff_t off;
		size_t count;
		ssize_t result;
		int calls;
	} reads[] = {
		{"unaligned start: a partial dword, then whole ones", 2, 10, 10, 3},
		{"clipped at the size", 14, 8, 2, 1},
		{"at the size", 16, 4, 0, 0},
		{"past the size", 40, 4, 0, 0},
	};
	// Offset 2, count 10 takes calls of 2, 4 and 4 bytes. Offset 14, count 8 is cut to the 2 bytes
	// before 16. From 16 on nothing is left, and the operation is not called.
	for (const auto &r : reads) {
		vpd_seen = {};
		memset(buf, 0, sizeof(buf));
		EXPECT_EQ(file->read(k, file, buf, r.off, r.count), r.result) << r.what;
		EXPECT_EQ(vpd_seen.reads, r.calls) << r.what;
		if (r.result > 0) {
			EXPECT_EQ((u8)buf[r.result - 1], 0xa0 + r.off + r.result - 1) << r.what;
		}
	}
	vpd_seen = {};
	vpd_seen.fail_at = 8;
	// The calls at 0 and 4 succeed and the one at 8 fails; the error is returned, not the 8 bytes
	// already read.
	EXPECT_EQ(file->read(k, file, buf, 0, 16), -ETIMEDOUT) << "an error ends the transfer";
	EXPECT_EQ(vpd_seen.reads, 3);
	vpd_seen = {};
	EXPECT_EQ(file->write(k, file, buf, 0, 8), 8);
	EXPECT_EQ(vpd_seen.writes, 2);
	EXPECT_EQ(file->write(k, file, buf, 12, 8), 4) << "clipped to the last dword";
	EXPECT_EQ(file->write(k, file, buf, 0, 6), -EINVAL) << "a partial dword is refused";

	// Runs while the VPD is still attached, as it has to clear vpd.attr. The pointer is reset next
	// because vpd lives on this stack while the function stays.
	pci_remove_sysfs_dev_files(edu);
	EXPECT_FALSE(bin_files.count("vpd"));
	EXPECT_EQ(vpd.attr, nullptr);
	edu->vpd = nullptr;
	pci_dev_put(edu);
}

} // namespace

// dev below bridge "near", below bridge "far", below the root bus; each
// bridge conventional (0) or Express of the given device type.
TEST(PciUpstreamExpressBridge, FindsTheBridgeIntoExpressOrTheTopConventionalOne)
{
	// Marks a conventional bridge; the value lies outside the 4-bit field in which Express keeps
	// its device type.
	enum { CONV = 0xff };
	struct row {
		const char *what;
		bool dev_express;
		u8 near, far;
		int want; // 0 none, 1 near, 2 far
	} rows[] = {
		{"an Express device needs none", true, CONV, CONV, 0},
		{"conventional all the way: the topmost bridge", false, CONV, CONV, 2},
		{"behind an Express-to-PCI bridge", false, CONV, PCI_EXP_TYPE_PCI_BRIDGE, 2},
		{"directly behind it", false, PCI_EXP_TYPE_PCI_BRIDGE, CONV, 1},
		{"an Express port of another type is broken topology", false, 6, CONV, 0},
	};
	// The search climbs from dev's bus through self, near first, then far. An Express-to-PCI
	// bridge ends it, an Express port of another type makes it give up, and otherwise the last
	// conventional bridge below the root is the answer. With near of type 6 the result is null
	// although far is conventional.
	for (const row &r : rows) {
		struct pci_bus root = {}, mid = {}, leaf = {};
		struct pci_dev far = {}, near = {}, dev = {};
		far.bus = &root;
		mid.self = &far;
		mid.parent = &root;
		near.bus = &mid;
		leaf.self = &near;
		leaf.parent = &mid;
		dev.bus = &leaf;
		dev.express = r.dev_express;
		near.express = r.near != CONV;
		near.express_type = r.near;
		far.express = r.far != CONV;
		far.express_type = r.far;
		struct pci_dev *want = r.want == 1 ? &near : r.want == 2 ? &far : nullptr;
		EXPECT_EQ(pci_upstream_express_bridge(&dev), want) << r.what;
	}
	struct pci_bus root = {};
	struct pci_dev alone = {};
	alone.bus = &root;
	EXPECT_EQ(pci_upstream_express_bridge(&alone), nullptr) << "on the root bus: nothing above";
}
