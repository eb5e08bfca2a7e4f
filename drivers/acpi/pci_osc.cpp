// The host bridge's _OSC: what the kernel supports and which PCI Express
// features it asks the firmware to hand over, remembered per bridge.
#include <quarn/acpi_bus.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Negotiates PCI Express features with the firmware through _OSC and keeps one record per bridge
// handle in a list. pci_osc_support_set walks the namespace and, for PNP0A08 bridges, queries
// which controls the firmware would grant. A later pci_osc_control_set compares its request with
// that stored answer before sending the real one. Both paths end in acpi_eval_osc, which builds
// the arguments and turns the returned error bits into a status.
#define OSC_QUERY_ENABLE 1
#define OSC_REQUEST_ERROR 0x2
#define OSC_INVALID_UUID_ERROR 0x4
#define OSC_INVALID_REVISION_ERROR 0x8
#define OSC_CAPABILITIES_MASK_ERROR 0x10
#define OSC_CONTROL_MASKS 0x1f

namespace {

// 33DB4D5B-1FF7-401C-9657-7441C03DD766, in the byte order _OSC takes.
constexpr u8 pci_osc_uuid[16] = {0x5b, 0x4d, 0xdb, 0x33, 0xf7, 0x1f, 0x1c, 0x40,
				 0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};

LIST_HEAD(acpi_osc_data_list);

} // namespace

// The first call for a handle adds a zeroed record, so query_valid starts at 0 and both masks
// start empty. Null comes back only when the allocation fails.
extern "C" struct acpi_osc_data *acpi_osc_data_get(acpi_handle handle)
{
	struct acpi_osc_data *d;
	list_for_each_entry(d, &acpi_osc_data_list, sibling)
		if (d->handle == handle)
			return d;
	d = (struct acpi_osc_data *)kzalloc(sizeof(struct acpi_osc_data), GFP_KERNEL);
	if (!d)
		return nullptr;
	d->handle = handle;
	list_add_tail(&d->sibling, &acpi_osc_data_list);
	return d;
}

// capbuf: query flag, support mask, control mask; a query gets the granted mask in capbuf[3].
extern "C" acpi_status acpi_eval_osc(acpi_handle handle, u32 *capbuf)
{
	u8 caps[12];
	for (int i = 0; i < 3; i++)
		memcpy(caps + 4 * i, &capbuf[i], 4);
	union acpi_object in[4] = {};
	in[0].buffer = {ACPI_TYPE_BUFFER, 16, (u8 *)pci_osc_uuid};
	in[1].integer = {ACPI_TYPE_INTEGER, 1};
	in[2].integer = {ACPI_TYPE_INTEGER, 3};
	in[3].buffer = {ACPI_TYPE_BUFFER, 12, caps};
	struct acpi_object_list args = {4, in};
	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(handle, "_OSC", &args, &out);
	if (s != AE_OK)
		return s;
	auto *o = (union acpi_object *)out.pointer;
	// The length test guards the copy of three 32-bit words below.
	if (!o || !out.length || o->type != ACPI_TYPE_BUFFER || o->buffer.length < 12) {
		printk(KERN_DEBUG "Evaluate _OSC returns wrong type\n");
		kfree(out.pointer);
		return AE_TYPE;
	}
	u32 ret[3];
	memcpy(ret, o->buffer.pointer, sizeof(ret));
	// The query bit may be echoed and is no error, so it is dropped first: 0x11 leaves 0x10. With
	// that bit set a query still ends in AE_OK, since a reduced mask is the answer it seeks, while
	// a real request ends in AE_SUPPORT.
	u32 err = ret[0] & ~(u32)OSC_QUERY_ENABLE;
	s = AE_OK;
	if (err) {
		if (err & OSC_REQUEST_ERROR)
			printk(KERN_DEBUG "_OSC request fails\n");
		if (err & OSC_INVALID_UUID_ERROR)
			printk(KERN_DEBUG "_OSC invalid UUID\n");
		if (err & OSC_INVALID_REVISION_ERROR)
			printk(KERN_DEBUG "_OSC invalid revision\n");
		if (!(err & OSC_CAPABILITIES_MASK_ERROR)) {
			s = AE_ERROR;
		} else if (!(capbuf[0] & OSC_QUERY_ENABLE)) {
			printk(KERN_DEBUG "_OSC FW not grant req. control\n");
			s = AE_SUPPORT;
		}
	}
	if (s == AE_OK && (capbuf[0] & OSC_QUERY_ENABLE))
		capbuf[3] = ret[2];
	kfree(out.pointer);
	return s;
}

// Tells one host bridge what is supported; kept so a later request can be checked.
extern "C" acpi_status acpi_query_osc(acpi_handle handle, u32 flags)
{
	struct acpi_osc_data *d = acpi_osc_data_get(handle);
	if (!d) {
		printk(KERN_ERR "acpi osc data array is full\n");
		return AE_ERROR;
	}
	u32 support = d->support_set | (flags & OSC_CONTROL_MASKS);
	// Asking about all control bits at once lets the stored answer serve any later request.
	u32 capbuf[4] = {OSC_QUERY_ENABLE, support, OSC_CONTROL_MASKS, 0};
	acpi_status s = acpi_eval_osc(handle, capbuf);
	// A failed query leaves the record untouched, so the support bits and the answer from an
	// earlier query stay in force.
	if (s == AE_OK) {
		d->support_set = support;
		d->query_valid = 1;
		d->query_result = capbuf[3] & OSC_CONTROL_MASKS;
	}
	return s;
}

extern "C" acpi_status pci_osc_control_set(acpi_handle handle, u32 flags)
{
	acpi_handle osc;
	acpi_status s = acpi_get_handle(handle, "_OSC", &osc);
	if (s != AE_OK)
		return s;
	struct acpi_osc_data *d = acpi_osc_data_get(handle);
	if (!d) {
		printk(KERN_ERR "acpi osc data array is full\n");
		return AE_ERROR;
	}
	u32 control = flags & OSC_CONTROL_MASKS;
	if (!control)
		return AE_TYPE;
	// Every requested bit must have been offered: with query_result 0x1d, a request for 0x3 keeps
	// only 0x1 and is refused without calling the firmware. Before a valid query there is nothing
	// to compare, and the firmware decides.
	if (d->query_valid && (d->query_result & control) != control)
		return AE_SUPPORT;
	// Controls already held are requested again together with the new ones: holding 0x1 and asking
	// for 0x4 sends 0x5.
	u32 capbuf[4] = {0, d->support_set, control | d->control_set, 0};
	s = acpi_eval_osc(handle, capbuf);
	if (s == AE_OK)
		d->control_set = capbuf[2];
	return s;
}
EXPORT_SYMBOL(pci_osc_control_set);

namespace {

acpi_status query_one(acpi_handle h, u32, void *context, void **)
{
	// The walk carries on whatever one bridge answers.
	if (acpi_hid_is(h, "PNP0A08"))
		(void)acpi_query_osc(h, *(u32 *)context);
	return AE_OK;
}

} // namespace

extern "C" acpi_status pci_osc_support_set(u32 flags)
{
	return acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, query_one, &flags, nullptr);
}
