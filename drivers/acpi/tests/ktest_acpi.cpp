// The namespace the kernel loaded from the firmware: its objects, the
// routing table's shape, the region conflict check against the firmware's
// own regions; and the samplers of the evaluation benchmarks.
#include <net/genetlink.h>
#include <quarn/acpi.h>
#include <quarn/net.h>
#include <quarn/acpi_ns.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/pci.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/processor.h>
#include <quarn/fs.h>
#include <quarn/mutex.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include "../aml.h"

// Runs inside the live kernel against the namespace built from the machine's own tables, and where
// that has nothing suitable adds nodes, records or listeners and takes them away again. Callbacks
// report through file-level counters and last-seen values, which the cases compare after
// triggering a call. An expectation does not end a case, so pointers and types are tested again
// before they are used. The two samplers near the end are entered from the benchmark suite, fill
// an array owned by the caller and return how many leading samples are valid.
extern struct mutex acpi_interpreter_lock;
extern struct proc_dir_entry *acpi_root_dir;

namespace {

void namespace_has_the_root_bridge_and_links(struct ktest *t)
{
	acpi_handle h;
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.PCI0", &h), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.LNKA", &h), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_S5_", &h), (acpi_status)AE_OK);
	// A missing last segment under an existing scope must give an error of its own, not the
	// parent's handle.
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.NONE", &h), (acpi_status)AE_NOT_FOUND);
}

void routing_table_is_a_package_of_four_element_entries(struct ktest *t)
{
	// Asks the evaluator to allocate the result. The nested packages and their elements lie in
	// that one block, so the single kfree at the end releases them all.
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(nullptr, "\\_SB_.PCI0._PRT", nullptr, &b);
	KEXPECT_EQ(t, s, (acpi_status)AE_OK);
	if (s != AE_OK)
		return;
	auto *o = (union acpi_object *)b.pointer;
	KEXPECT_EQ(t, o->type, (u32)ACPI_TYPE_PACKAGE);
	KEXPECT(t, o->package.count >= 32);
	for (u32 i = 0; i < o->package.count; i++) {
		union acpi_object *e = &o->package.elements[i];
		KEXPECT(t, e->type == ACPI_TYPE_PACKAGE && e->package.count == 4);
		// The element reads below rely on this shape, so the walk ends at the first entry that
		// breaks it.
		if (e->type != ACPI_TYPE_PACKAGE || e->package.count != 4)
			break;
		// The low word of the address is the function, and 0xffff there stands for all functions
		// of the slot: 0x0001ffff covers the whole of device 1. The third element must refer to a
		// link device, not be a plain zero followed by a fixed interrupt number.
		KEXPECT_EQ(t, e->package.elements[0].integer.value & 0xffff, 0xffffull);
		KEXPECT_EQ(t, e->package.elements[2].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
	}
	kfree(b.pointer);
}

// The root bridge and a function below it carry their PCI ids; the
// root is found again by segment and bus.
void root_bridge_and_functions_are_bound(struct ktest *t)
{
	acpi_handle root = nullptr, fn = nullptr;
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.PCI0", &root), (acpi_status)AE_OK);
	KEXPECT(t, acpi_get_pci_rootbridge_handle(0, 0) == root);
	// A bus that no root bridge starts at gives null, not the nearest root.
	KEXPECT(t, acpi_get_pci_rootbridge_handle(0, 7) == nullptr);
	// Starts with ones, so the zeros expected below for segment and bus must have been written by
	// the call.
	struct acpi_pci_id id = {1, 1, 1, 1};
	KEXPECT_EQ(t, acpi_get_pci_id(root, &id), (acpi_status)AE_OK);
	KEXPECT(t, id.segment == 0 && id.bus == 0);
	// pc's PIIX3 at 00:01.0, q35's ICH9 bridge at 00:1f.0.
	bool pc = acpi_get_handle(nullptr, "\\_SB_.PCI0.S08_", &fn) == AE_OK;
	// The lookup of S08_ both chooses the machine type and fills fn; when it misses, fn is filled
	// from the q35 name, and the expected device number follows the same flag.
	if (!pc)
		KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.PCI0.SF8_", &fn), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_get_pci_id(fn, &id), (acpi_status)AE_OK);
	KEXPECT(t, id.bus == 0 && id.device == (pc ? 1 : 0x1f) && id.function == 0);
	KEXPECT_EQ(t, acpi_get_pci_id(fn, nullptr), (acpi_status)AE_BAD_PARAMETER);
}

// The glue bound the root bus's device and each function to its object, so
// each is found from its handle; a record it cannot use is refused.
void glue_binds_root_buses_and_functions(struct ktest *t)
{
	acpi_handle root = acpi_get_pci_rootbridge_handle(0, 0);
	// The device comes back with a reference held, which the put_device below gives up once the
	// name is compared.
	struct device *dev = acpi_get_physical_device(root);
	KEXPECT(t, dev && !strcmp(dev_name(dev), "pci0000:00"));
	if (dev)
		put_device(dev);
	// pc's PIIX3 at 00:01.0, q35's ICH9 bridge at 00:1f.0.
	acpi_handle s08;
	// Here the lookup serves just to tell the machines apart; the handle tested below comes from
	// the PCI device itself.
	bool pc = acpi_get_handle(nullptr, "\\_SB_.PCI0.S08_", &s08) == AE_OK;
	struct pci_dev *pdev = pci_get_bus_and_slot(0, pc ? PCI_DEVFN(1, 0) : PCI_DEVFN(0x1f, 0));
	KEXPECT(t, pdev != nullptr);
	if (pdev) {
		// Follows the binding both ways: from the device to its handle, then from that handle back
		// to the very same device.
		acpi_handle h = pdev->dev.archdata.acpi_handle;
		KEXPECT(t, h != nullptr);
		dev = acpi_get_physical_device(h);
		KEXPECT(t, dev == &pdev->dev);
		if (dev)
			put_device(dev);
		// pci_get_bus_and_slot took a reference too, so the device stays valid until after the
		// comparison with its address.
		pci_dev_put(pdev);
	}
	// The first record names no bus; the second names one but has no functions to find devices
	// with. Both are refused, so neither stack record is left on the list.
	struct acpi_bus_type no_bus = {LIST_HEAD_INIT(no_bus.list), nullptr, nullptr, nullptr};
	struct acpi_bus_type no_find = {LIST_HEAD_INIT(no_find.list), &pci_bus_type, nullptr, nullptr};
	KEXPECT_EQ(t, register_acpi_bus_type(&no_bus), -ENODEV);
	KEXPECT_EQ(t, register_acpi_bus_type(&no_find), -ENODEV);
	KEXPECT_EQ(t, unregister_acpi_bus_type(nullptr), -ENODEV);
}

int sub_adds, sub_removes;
acpi_handle sub_root;
int sub_add(acpi_handle root)
{
	// Counts calls and keeps the last root, so a case can check both how often and for which
	// bridge it was called.
	sub_adds++;
	sub_root = root;
	return 0;
}
void sub_remove(acpi_handle) { sub_removes++; }

void sub_drivers_hear_of_every_root(struct ktest *t)
{
	// The record lives on the stack, so it has to be unregistered before this function returns.
	struct acpi_pci_driver d = {nullptr, sub_add, sub_remove};
	sub_adds = sub_removes = 0;
	// The result is the number of roots the driver was told of, here the single bridge, which is
	// why the add count must agree.
	KEXPECT_EQ(t, acpi_pci_register_driver(&d), 1);
	KEXPECT_EQ(t, sub_adds, 1);
	KEXPECT(t, sub_root == acpi_get_pci_rootbridge_handle(0, 0));
	acpi_pci_unregister_driver(&d);
	KEXPECT_EQ(t, sub_removes, 1);
	// A second unregister must find nothing to remove; the count staying at 1 shows that the
	// callback did not run again.
	acpi_pci_unregister_driver(&d);
	KEXPECT_EQ(t, sub_removes, 1);
}

// A listener of "acpi_mc_group" gets one message per event: command 1,
// attribute 1 of 44 bytes, the texts cut to their fields.
void netlink_event_reaches_the_group(struct ktest *t)
{
	// An id of zero means that the group was not registered, and the shift below would then be by
	// -1.
	KEXPECT(t, acpi_event_mcgrp.id != 0);
	if (!acpi_event_mcgrp.id)
		return;
	struct socket *sock;
	KEXPECT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
	if (!sock)
		return;
	// The bind mask has one bit per group, with group 1 at bit 0: an id of 5 gives 0x10. The mask
	// reaches ids up to 32.
	struct netlink_address addr = {AF_NETLINK, 0, 0, 1u << (acpi_event_mcgrp.id - 1)};
	// The bind must come before the event, since a multicast message goes just to sockets already
	// in the group.
	KEXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&addr, sizeof(addr)), 0);
	KEXPECT_EQ(t, acpi_bus_generate_netlink_event("button/power/with/a/long/class", "PWRF", 0x80, 7), 0);
	// Takes the message straight from the queue, so a missing event shows up as null instead of a
	// read that waits.
	struct skbuff *skb = skb_dequeue(&sock->sk->recv_queue);
	KEXPECT(t, skb != nullptr);
	if (skb) {
		auto *nlh = (struct netlink_message *)skb->data;
		auto *hdr = (struct genl_header *)nlmsg_data(nlh);
		KEXPECT_EQ(t, hdr->cmd, (u8)ACPI_GENL_CMD_EVENT);
		KEXPECT_EQ(t, hdr->version, (u8)1);
		// Indexed by attribute type, so a highest type of 1 needs two slots; slot 0 stays without
		// an attribute.
		struct netlink_attribute *tb[2];
		KEXPECT_EQ(t, nlmsg_parse(nlh, GENL_HDRLEN, tb, 1, nullptr), 0);
		KEXPECT(t, tb[1] && nla_len(tb[1]) == 44);
		// The length is tested again because the fields are read through a struct laid over the
		// payload.
		if (tb[1] && nla_len(tb[1]) == 44) {
			auto *e = (const struct acpi_genl_event *)nla_data(tb[1]);
			// The 20 bytes compared are the 19 characters of "button/power/with/a" and the closing
			// zero, so the cut text must still be terminated.
			KEXPECT(t, !memcmp(e->device_class, "button/power/with/a\0", 20));
			KEXPECT(t, !strcmp(e->bus_id, "PWRF"));
			KEXPECT_EQ(t, e->type, 0x80u);
			KEXPECT_EQ(t, e->data, 7u);
		}
		kfree_skb(skb);
	}
	// An empty queue shows that the one event made one message.
	KEXPECT(t, skb_dequeue(&sock->sk->recv_queue) == nullptr);
	sock_release(sock);
}

// The FADT's no-MSI flag turns MSI off, with a message; no-ASPM is only reported.
void fadt_flags_switch_msi_off(struct ktest *t)
{
	// The flag belongs to the whole kernel, so it is put back after the last row.
	int saved = pci_msi_enable;
	static const struct {
		u16 flags;
		bool msi_message, aspm_message;
	} rows[] = {{0, false, false}, {ACPI_FADT_NO_ASPM, false, true}, {ACPI_FADT_NO_MSI | ACPI_FADT_NO_ASPM, true, true}};
	for (const auto &r : rows) {
		// Set anew for each row, so a value of 1 afterwards shows that the no-ASPM flag alone left
		// MSI on.
		pci_msi_enable = 1;
		ktest_capture_start();
		acpi_pci_fadt_flags(r.flags);
		const char *log = ktest_capture_stop();
		KEXPECT_EQ(t, strstr(log, "ACPI FADT declares the system doesn't support MSI, so disable it") != nullptr,
			   r.msi_message);
		KEXPECT_EQ(t, strstr(log, "ACPI FADT declares the system doesn't support PCIe ASPM, so disable it") != nullptr,
			   r.aspm_message);
		KEXPECT_EQ(t, pci_msi_enable, r.msi_message ? 0 : 1);
	}
	pci_msi_enable = saved;
}

// Listeners hear each event with the device's class and id; a stop-and-bad answer is -EINVAL.
int heard_type;
char heard_id[8];
int listener(struct notifier_block *, unsigned long, void *data)
{
	auto *e = (struct acpi_bus_event *)data;
	heard_type = (int)e->type;
	strlcpy(heard_id, e->bus_id, sizeof(heard_id));
	// An event with data 1 is answered with NOTIFY_BAD, which carries the stop bit and which the
	// caller of the chain sees as -EINVAL.
	return e->data == 1 ? NOTIFY_BAD : NOTIFY_OK;
}

void notifier_chain_and_shared_dirs(struct ktest *t)
{
	acpi_handle h;
	struct acpi_device *dev = nullptr;
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.PCI0", &h), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_bus_get_device(h, &dev), 0);
	if (!dev)
		return;
	// The chain links this very block, so it must stay alive until it is unregistered.
	static struct notifier_block nb = {.notifier_call = listener};
	KEXPECT_EQ(t, register_acpi_notifier(&nb), 0);
	KEXPECT_EQ(t, acpi_notifier_call_chain(dev, 0x81, 0), 0);
	KEXPECT_EQ(t, heard_type, 0x81);
	KEXPECT(t, !strcmp(heard_id, "PCI0"));
	KEXPECT_EQ(t, acpi_notifier_call_chain(dev, 0x82, 1), -EINVAL);
	KEXPECT_EQ(t, unregister_acpi_notifier(&nb), 0);
	// Cleared so that the value still being zero after the next event proves that the listener was
	// no longer called.
	heard_type = 0;
	KEXPECT_EQ(t, acpi_notifier_call_chain(dev, 0x83, 0), 0);
	KEXPECT_EQ(t, heard_type, 0);

	// The directory is counted: both calls return the same entry, and two holds are now open.
	struct proc_dir_entry *a = acpi_lock_battery_dir(), *b = acpi_lock_battery_dir();
	KEXPECT(t, a != nullptr && a == b);
	struct proc_dir_entry *ac = acpi_lock_ac_dir();
	KEXPECT(t, ac != nullptr && ac != a);
	acpi_unlock_ac_dir(ac);
	// A null entry must not drop a hold. The count then goes from 2 to 1 with the next unlock,
	// back to 2 with the lock after it, and to 0 with the last two.
	acpi_unlock_battery_dir(nullptr);
	acpi_unlock_battery_dir(a);
	KEXPECT(t, acpi_lock_battery_dir() == a);
	acpi_unlock_battery_dir(a);
	acpi_unlock_battery_dir(a);
}

// A made-up device with a child of the same id, added after the scan.
int bus_starts, bus_removes, bus_start_result;
struct acpi_device *bus_started[4];
int bus_add(struct acpi_device *) { return 0; }
int bus_remove(struct acpi_device *, int)
{
	bus_removes++;
	return 0;
}
int bus_start(struct acpi_device *d)
{
	// Keeps the first four records in call order, but goes on counting beyond that, so extra calls
	// are still noticed.
	if (bus_starts < 4)
		bus_started[bus_starts] = d;
	bus_starts++;
	return bus_start_result;
}
// The empty id ends the list.
const struct acpi_device_id bus_ids[] = {{"QRN0F01"}, {""}};
struct acpi_driver bus_driver = {
	.name = "ktest_start",
	.dev_class = "ktest",
	.ids = bus_ids,
	.ops = {.add = bus_add, .remove = bus_remove, .start = bus_start},
};

// Packs four characters with the first in the lowest byte, the order they have in a table: "KTSA"
// becomes 0x4153544b. The string must have at least four characters.
u32 seg(const char *s) { return (u32)s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (u32)s[3] << 24; }

// Adds a device with a _HID that bus_driver matches. Both calls are made with the interpreter lock
// held, as the namespace changes here.
struct acpi_ns_node *made_up_device(struct acpi_ns_node *parent, const char *name)
{
	struct acpi_ns_node *d = ns_add(parent, seg(name), ACPI_TYPE_DEVICE);
	if (!d)
		return nullptr;
	// If this node cannot be made the device is still returned, but without an id for the driver
	// to match.
	if (struct acpi_ns_node *hid = ns_add(d, seg("_HID"), ACPI_TYPE_STRING))
		hid->obj = aml_string("QRN0F01", 7);
	return d;
}

// Records added after the scan bind without starting; acpi_bus_start
// starts the record and the records below it; a start that fails removes
// its driver and leaves the subtree alone.
void bus_start_starts_the_added_subtree(struct ktest *t)
{
	struct acpi_ns_node *top, *below;
	{
		// The inner block ends the hold on the lock before any driver or bus function is called.
		mutex_guard g(acpi_interpreter_lock);
		top = made_up_device(acpi_gbl_root_node, "KTSA");
		below = top ? made_up_device(top, "KTSB") : nullptr;
	}
	KEXPECT(t, top && below);
	// Registered before the records exist, so they are bound while acpi_bus_add creates them.
	KEXPECT_EQ(t, acpi_bus_register_driver(&bus_driver), 0);
	bus_starts = bus_removes = bus_start_result = 0;
	struct acpi_device *a = nullptr, *b = nullptr;
	KEXPECT_EQ(t, acpi_bus_add(&a, nullptr, top, 0), 0);
	KEXPECT_EQ(t, acpi_bus_get_device(below, &b), 0);
	KEXPECT(t, a && b && a->driver == &bus_driver && b->driver == &bus_driver);
	// Both records have their driver by now, so a count of zero separates binding from starting.
	KEXPECT_EQ(t, bus_starts, 0);
	if (a && b) {
		KEXPECT_EQ(t, acpi_bus_start(a), 0);
		KEXPECT_EQ(t, bus_starts, 2);
		// The parent has to start before its child.
		KEXPECT(t, bus_started[0] == a && bus_started[1] == b);
		bus_starts = 0;
		// With the start now failing, a count of 1 shows that the walk stopped at the parent, and
		// the single remove is the parent's driver being taken off.
		bus_start_result = -EIO;
		KEXPECT_EQ(t, acpi_bus_start(a), -EIO);
		KEXPECT_EQ(t, bus_starts, 1);
		KEXPECT_EQ(t, bus_removes, 1);
		// Removes the records while their namespace nodes still exist; a and b must not be used
		// after this.
		KEXPECT_EQ(t, acpi_bus_trim(a, 1), 0);
	}
	KEXPECT_EQ(t, acpi_bus_start(nullptr), -EINVAL);
	acpi_bus_unregister_driver(&bus_driver);
	// Taken again for the change to the namespace and held until the function returns.
	mutex_guard g(acpi_interpreter_lock);
	ns_remove(top);
}

// Private data hangs on a namespace object under its own handler; it is
// not taken for a device record.
void private_data_is_found_under_its_handler(struct ktest *t)
{
	struct acpi_ns_node *h;
	{
		mutex_guard g(acpi_interpreter_lock);
		// The node gets no _HID and no bus scan, so the data attached below is the only thing that
		// hangs on it.
		h = ns_add(acpi_gbl_root_node, seg("KTSP"), ACPI_TYPE_DEVICE);
	}
	KEXPECT(t, h);
	if (!h)
		return;
	// Just the address matters, as a value to recognise; the content is not read.
	int mine;
	void *got = nullptr;
	KEXPECT_EQ(t, acpi_bus_get_private_data(h, &got), -ENODEV);
	KEXPECT_EQ(t, acpi_attach_data(h, acpi_bus_private_data_handler, &mine), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_bus_get_private_data(h, &got), 0);
	KEXPECT(t, got == &mine);
	struct acpi_device *d = nullptr;
	// The data is filed under another handler, so a lookup of a device record must miss it, though
	// the node does carry data.
	KEXPECT_EQ(t, acpi_bus_get_device(h, &d), -ENODEV);
	// The two null cases differ: no place for the result is -EINVAL, no object is -ENODEV.
	KEXPECT_EQ(t, acpi_bus_get_private_data(h, nullptr), -EINVAL);
	KEXPECT_EQ(t, acpi_bus_get_private_data(nullptr, &got), -ENODEV);
	// Detached before the node goes, since the data points into this function's stack frame.
	KEXPECT_EQ(t, acpi_detach_data(h, acpi_bus_private_data_handler), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_bus_get_private_data(h, &got), -ENODEV);
	mutex_guard g(acpi_interpreter_lock);
	ns_remove(h);
}

// A device's event reaches the event file as its class and bus id, and
// only while the file is open.
void device_event_reaches_the_event_file(struct ktest *t)
{
	// A record filled by hand and never registered; the class and bus id are the texts that appear
	// in the event line.
	struct acpi_device d = {};
	strlcpy(d.device_class, "ktest/lid", sizeof(d.device_class));
	strlcpy(d.bus_id, "LID0", sizeof(d.bus_id));
	KEXPECT_EQ(t, acpi_bus_generate_proc_event(nullptr, 0x80, 1), -EINVAL);
	// With the file closed this succeeds but is not kept. Its data is 6, so the line ending in 7
	// read below shows that it was dropped.
	KEXPECT_EQ(t, acpi_bus_generate_proc_event(&d, 0x80, 6), 0);
	const struct file_operations *fops = nullptr;
	// Searches the directory's entries for the file, so that its operations can be called directly
	// without a process opening it.
	for (struct proc_dir_entry *e = acpi_root_dir ? acpi_root_dir->first_child : nullptr; e; e = e->next)
		if (!strcmp(e->name, "event"))
			fops = e->file_ops;
	KEXPECT(t, fops);
	if (!fops)
		return;
	static struct file f;
	// Without O_NONBLOCK the last read, on an empty queue, would sleep instead of returning
	// -EAGAIN.
	f.f_flags = O_RDONLY | O_NONBLOCK;
	KEXPECT_EQ(t, fops->open(nullptr, &f), 0);
	KEXPECT_EQ(t, acpi_bus_generate_proc_event(&d, 0x80, 7), 0);
	char line[64] = {};
	loff_t pos = 0;
	const char *want = "ktest/lid LID0 00000080 00000007\n";
	// One byte of the zeroed buffer is held back, so the text stays terminated for strcmp. The
	// line wanted is 33 bytes, the type and data as eight hex digits each.
	KEXPECT_EQ(t, fops->read(&f, line, sizeof(line) - 1, &pos), (ssize_t)strlen(want));
	KEXPECT(t, !strcmp(line, want));
	KEXPECT_EQ(t, fops->read(&f, line, sizeof(line) - 1, &pos), (ssize_t)-EAGAIN);
	(void)fops->release(nullptr, &f);
}

// The bus event names the record's ids as MODALIAS over the variable's own
// zero; a record without ids, or an event with no room left for the text,
// fails with -ENOMEM.
void uevent_names_the_ids_or_fails(struct ktest *t)
{
	// In the last row 12 bytes are left, enough for "MODALIAS=" and its zero but not for the id
	// after it, so the failure has to come from adding the text.
	static const struct {
		const char *name;
		const char *hid, *cid;
		int used; // bytes of the event already taken
		int result;
		const char *var;
	} rows[] = {
		{"hardware id", "QRN0F01", nullptr, 0, 0, "MODALIAS=acpi:QRN0F01:"},
		{"compatible id only", "", "PNP0C0A", 0, 0, "MODALIAS=acpi::PNP0C0A:"},
		{"both ids", "QRN0F01", "PNP0C0A", 0, 0, "MODALIAS=acpi:QRN0F01:PNP0C0A:"},
		{"no ids", "", nullptr, 0, -ENOMEM, nullptr},
		{"text past the event's end", "QRN0F01", nullptr, UEVENT_BUFFER_SIZE - 12, -ENOMEM, nullptr},
	};
	auto *env = (struct uevent_env *)kzalloc(sizeof(struct uevent_env), GFP_KERNEL);
	auto *a = (struct acpi_device *)kzalloc(sizeof(struct acpi_device), GFP_KERNEL);
	KEXPECT(t, env && a && acpi_bus_type.uevent);
	for (const auto &r : rows) {
		// Checked inside the loop, so a failed allocation still reaches the two kfree calls, which
		// accept null.
		if (!env || !a || !acpi_bus_type.uevent)
			break;
		// Both are cleared for each row, or an earlier row's ids and variables would show up in
		// the next.
		memset(env, 0, sizeof(*env));
		memset(a, 0, sizeof(*a));
		env->buflen = r.used;
		strlcpy(a->hid, r.hid, sizeof(a->hid));
		// The count is set along with the text, as a record without compatible ids has a count of
		// zero.
		if (r.cid) {
			strlcpy(a->cids[0], r.cid, sizeof(a->cids[0]));
			a->cid_count = 1;
		}
		// Calls the bus's hook directly on the embedded device. A length of strlen + 1 allows for
		// one closing zero: the first row's text is 22 characters, so buflen must be 23.
		int got = acpi_bus_type.uevent(&a->dev, env);
		if (got != r.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", r.name, got, r.result);
		else if (r.var && (env->envp_idx != 1 || strcmp(env->envp[0], r.var) ||
				   env->buflen != (int)strlen(r.var) + 1))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" (%d bytes), wanted \"%s\"", r.name,
				   env->envp_idx ? env->envp[0] : "", env->buflen, r.var);
	}
	kfree(a);
	kfree(env);
}

} // namespace

// LNKA's _STA: a method reading the router's register through a PCI
// configuration field (the bench suite, kernel/tests/ktest_bench.cpp).
EXTERN_C int acpi_eval_sta_samples(struct ktest *t, u64 *samples, int runs)
{
	// Looked up once before the loop, so the samples hold the evaluation and not the path search
	// to the device.
	acpi_handle h;
	if (acpi_get_handle(nullptr, "\\_SB_.LNKA", &h) != AE_OK) {
		ktest_fail(t, __FILE__, __LINE__, "no \\_SB_.LNKA");
		return 0;
	}
	int n = 0;
	for (; n < runs; n++) {
		u64 v;
		u64 t0 = rdtsc();
		acpi_status s = acpi_evaluate_integer(h, "_STA", nullptr, &v);
		// Stored before the status is looked at, which keeps the check out of the span. A failed
		// run is not counted: if the third fails, 2 is returned although samples[2] was written.
		samples[n] = rdtsc() - t0;
		if (s != AE_OK) {
			ktest_fail(t, __FILE__, __LINE__, "_STA: %s", acpi_format_exception(s));
			break;
		}
	}
	return n;
}

// The root bridge's _PRT, its result freed outside the measured span.
EXTERN_C int acpi_eval_prt_samples(struct ktest *t, u64 *samples, int runs)
{
	int n = 0;
	for (; n < runs; n++) {
		// Set up anew for each run, because the evaluator replaces both the length and the
		// pointer, and the pointer was freed at the end of the run before.
		struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
		u64 t0 = rdtsc();
		acpi_status s = acpi_evaluate_object(nullptr, "\\_SB_.PCI0._PRT", nullptr, &b);
		samples[n] = rdtsc() - t0;
		if (s != AE_OK) {
			ktest_fail(t, __FILE__, __LINE__, "_PRT: %s", acpi_format_exception(s));
			break;
		}
		kfree(b.pointer);
	}
	return n;
}

// A case runs through its entry here, so a new one has to be added to this list as well. The
// samplers are left out, as the benchmark suite calls them.
KTEST_SUITE(acpi, "acpi", KTEST_LATE,
	    {"namespace_has_the_root_bridge_and_links", namespace_has_the_root_bridge_and_links},
	    {"routing_table_is_a_package_of_four_element_entries", routing_table_is_a_package_of_four_element_entries},
	    {"root_bridge_and_functions_are_bound", root_bridge_and_functions_are_bound},
	    {"sub_drivers_hear_of_every_root", sub_drivers_hear_of_every_root},
	    {"glue_binds_root_buses_and_functions", glue_binds_root_buses_and_functions},
	    {"netlink_event_reaches_the_group", netlink_event_reaches_the_group},
	    {"fadt_flags_switch_msi_off", fadt_flags_switch_msi_off},
	    {"notifier_chain_and_shared_dirs", notifier_chain_and_shared_dirs},
	    {"bus_start_starts_the_added_subtree", bus_start_starts_the_added_subtree},
	    {"private_data_is_found_under_its_handler", private_data_is_found_under_its_handler},
	    {"device_event_reaches_the_event_file", device_event_reaches_the_event_file},
	    {"uevent_names_the_ids_or_fails", uevent_names_the_ids_or_fails});
