// Evaluation as the kernel calls it: objects in and out in their external
// form, one interpreter entry at a time, table loading and the start-up run
// of _INI methods.
#include "aml.h"
#include <asm/irqflags.h>
#include <quarn/acpi.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Runs AML on behalf of the kernel and translates between interpreter objects and the external
// acpi_object form. acpi_evaluate_object is the centre: it converts the arguments, evaluates under
// acpi_interpreter_lock, then converts the result with aml_to_external; the integer and reference
// helpers build on it. Table loading and acpi_initialize_objects take the same lock, while the
// static helpers below them expect it to be held. Notifications are not delivered on the spot but
// queued as work items, one for each interested handler.
DEFINE_MUTEX(acpi_interpreter_lock);

// GFP_KERNEL may sleep, which is not allowed with interrupts off.
static gfp_t aml_gfp() { return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL; }

namespace {

// A named reference already holds its node. An unresolved one keeps the raw name in its target
// string and the scope to search from in ref.node, so it is looked up each time it is needed.
// Other kinds have no node and give null.
struct acpi_ns_node *resolve_ref(struct aml_obj *e)
{
	if (e->ref.kind == REF_NAME)
		return e->ref.node;
	if (e->ref.kind == REF_UNRESOLVED)
		return ns_lookup_raw(e->ref.node, (const u8 *)e->ref.target->str.ptr, e->ref.target->str.len, true);
	return nullptr;
}

// Rounds up to a multiple of 8, so that whatever follows in the buffer stays aligned: 5 becomes 8,
// 8 stays 8, 0 stays 0.
unsigned long round8(unsigned long n) { return (n + 7) & ~7ul; }

// Bytes beyond the top union that o needs.
unsigned long extra_size(struct aml_obj *o, int depth)
{
	// This cut-off must match the one in fill: if fill went deeper than was counted here, it would
	// write past the end of the buffer.
	if (!o || depth > 8)
		return 0;
	switch (o->type) {
	case ACPI_TYPE_STRING: return round8(o->str.len + 1);
	case ACPI_TYPE_BUFFER: return round8(o->buf.len);
	case ACPI_TYPE_PACKAGE: {
		unsigned long n = o->pkg.count * sizeof(union acpi_object);
		for (u32 i = 0; i < o->pkg.count; i++)
			n += extra_size(o->pkg.elems[i], depth + 1);
		return n;
	}
	default: return 0;
	}
}

// Writes o into the slot e and puts its variable-length data at *tail, moving *tail on by just
// what extra_size counted for it. For a package of an integer and the string "AB", two element
// slots come first, then 8 bytes for the string with its NUL and padding. Pointers in the result
// lead into the same allocation, so one kfree releases it all.
void fill(struct aml_obj *o, union acpi_object *e, u8 **tail, int depth)
{
	memset(e, 0, sizeof(*e));
	if (!o || depth > 8) {
		// An empty package element or one nested too deeply still gets a slot, marked
		// ACPI_TYPE_ANY, so element indexes do not shift.
		e->type = ACPI_TYPE_ANY;
		return;
	}
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		e->integer.type = ACPI_TYPE_INTEGER;
		e->integer.value = o->integer;
		break;
	case ACPI_TYPE_STRING:
		e->string.type = ACPI_TYPE_STRING;
		e->string.length = o->str.len;
		e->string.pointer = (char *)*tail;
		memcpy(*tail, o->str.ptr, o->str.len + 1);
		*tail += round8(o->str.len + 1);
		break;
	case ACPI_TYPE_BUFFER:
		e->buffer.type = ACPI_TYPE_BUFFER;
		e->buffer.length = o->buf.len;
		e->buffer.pointer = *tail;
		memcpy(*tail, o->buf.ptr, o->buf.len);
		*tail += round8(o->buf.len);
		break;
	case ACPI_TYPE_PACKAGE: {
		e->package.type = ACPI_TYPE_PACKAGE;
		e->package.count = o->pkg.count;
		// The whole element array is set aside before the children are filled in, because their
		// own data goes behind it.
		auto *elems = (union acpi_object *)*tail;
		e->package.elements = elems;
		*tail += o->pkg.count * sizeof(union acpi_object);
		for (u32 i = 0; i < o->pkg.count; i++)
			fill(o->pkg.elems[i], &elems[i], tail, depth + 1);
		break;
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		struct acpi_ns_node *n = resolve_ref(o);
		// Only a reference that is itself the result is expanded into processor or power details.
		// Inside a package it remains a reference, which acpi_evaluate_reference relies on.
		if (n && o->ref.kind == REF_NAME && n->obj &&
		    (n->type == ACPI_TYPE_PROCESSOR || n->type == ACPI_TYPE_POWER) && depth == 0) {
			if (n->type == ACPI_TYPE_PROCESSOR) {
				e->processor.type = ACPI_TYPE_PROCESSOR;
				e->processor.proc_id = n->obj->processor.proc_id;
				e->processor.pblk_address = n->obj->processor.pblk;
				e->processor.pblk_length = n->obj->processor.pblk_len;
			} else {
				e->power_resource.type = ACPI_TYPE_POWER;
				e->power_resource.system_level = n->obj->power.level;
				e->power_resource.resource_order = n->obj->power.order;
			}
			break;
		}
		e->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
		e->reference.actual_type = n ? n->type : ACPI_TYPE_ANY;
		e->reference.handle = n;
		break;
	}
	default: e->type = o->type; break;
	}
}

} // namespace

// Follows the usual ACPI buffer contract. With ACPI_ALLOCATE_BUFFER the memory is allocated here
// and the caller must kfree it; otherwise a buffer that is too small or missing gets
// AE_BUFFER_OVERFLOW, with the size needed in out->length. On success out->length is the size
// used.
extern "C" acpi_status aml_to_external(struct aml_obj *o, struct acpi_buffer *out)
{
	unsigned long need = sizeof(union acpi_object) + extra_size(o, 0);
	if (out->length == ACPI_ALLOCATE_BUFFER) {
		out->pointer = kmalloc(need, aml_gfp());
		if (!out->pointer)
			return AE_NO_MEMORY;
	} else if (out->length < need || !out->pointer) {
		out->length = need;
		return AE_BUFFER_OVERFLOW;
	}
	out->length = need;
	auto *top = (union acpi_object *)out->pointer;
	u8 *tail = (u8 *)(top + 1);
	fill(o, top, &tail, 0);
	return AE_OK;
}

// Builds an interpreter object that the caller must release with aml_put. Packages are converted
// recursively, and one element that cannot be converted, whether for lack of memory or because its
// type is not handled, drops the whole package and gives null.
extern "C" struct aml_obj *aml_from_external(const union acpi_object *e)
{
	switch (e->type) {
	case ACPI_TYPE_INTEGER: return aml_integer(e->integer.value);
	case ACPI_TYPE_STRING: return aml_string(e->string.pointer, e->string.length);
	case ACPI_TYPE_BUFFER: return aml_buffer(e->buffer.pointer, e->buffer.length);
	case ACPI_TYPE_PACKAGE: {
		struct aml_obj *p = aml_package(e->package.count);
		for (u32 i = 0; p && i < e->package.count; i++) {
			p->pkg.elems[i] = aml_from_external(&e->package.elements[i]);
			if (!p->pkg.elems[i]) {
				aml_put(p);
				return nullptr;
			}
		}
		return p;
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		struct aml_obj *r = aml_alloc(ACPI_TYPE_LOCAL_REFERENCE);
		if (r) {
			r->ref.kind = REF_NAME;
			r->ref.node = (struct acpi_ns_node *)e->reference.handle;
		}
		return r;
	}
	default: return nullptr;
	}
}

extern "C" acpi_status acpi_evaluate_object(acpi_handle obj, const char *pathname, struct acpi_object_list *args,
					    struct acpi_buffer *ret)
{
	if (!acpi_gbl_root_node)
		return AE_NO_NAMESPACE;
	struct acpi_ns_node *node = obj == ACPI_ROOT_OBJECT || !obj ? acpi_gbl_root_node : (struct acpi_ns_node *)obj;
	// Without an object there is no scope for a relative name, so the path must then start at the
	// root with a backslash.
	if (!obj && (!pathname || pathname[0] != '\\'))
		return AE_BAD_PARAMETER;
	if (pathname && *pathname) {
		node = ns_lookup(node, pathname, false);
		if (!node)
			return AE_NOT_FOUND;
	}
	// The in array below has seven slots, the most arguments an AML method can take.
	if (args && args->count > 7)
		return AE_LIMIT;
	struct aml_obj *in[7] = {};
	u32 argc = args ? args->count : 0;
	acpi_status s = AE_OK;
	// A failure does not end the loop; the slots that were filled are released together after the
	// evaluation is skipped. An argument type that cannot be converted is reported as AE_NO_MEMORY
	// too.
	for (u32 i = 0; i < argc; i++)
		if (!(in[i] = aml_from_external(&args->pointer[i])))
			s = AE_NO_MEMORY;
	struct aml_obj *result = nullptr;
	if (s == AE_OK) {
		// The lock covers the evaluation alone; both conversions happen outside it.
		mutex_guard g(acpi_interpreter_lock);
		s = aml_evaluate(node, in, argc, &result);
	}
	for (u32 i = 0; i < argc; i++)
		aml_put(in[i]);
	if (s == AE_OK && ret) {
		// A method that returns nothing still succeeds, and length 0 is how callers such as
		// acpi_evaluate_integer notice.
		if (result)
			s = aml_to_external(result, ret);
		else
			ret->length = 0;
	}
	aml_put(result);
	return s;
}

// Evaluates without taking acpi_interpreter_lock, so it suits callers that already hold it; going
// through acpi_evaluate_object there would deadlock on the mutex. *value is written only on
// success.
extern "C" acpi_status aml_eval_integer(struct acpi_ns_node *node, const char *name, u64 *value)
{
	struct acpi_ns_node *n = ns_lookup(node, name, false);
	if (!n)
		return AE_NOT_FOUND;
	struct aml_obj *r = nullptr;
	acpi_status s = aml_evaluate(n, nullptr, 0, &r);
	if (s == AE_OK && (!r || r->type != ACPI_TYPE_INTEGER))
		s = AE_BAD_DATA;
	if (s == AE_OK)
		*value = r->integer;
	aml_put(r);
	return s;
}

extern "C" acpi_status acpi_evaluate_integer(acpi_handle obj, const char *pathname, struct acpi_object_list *args,
					     u64 *value)
{
	if (!value)
		return AE_BAD_PARAMETER;
	// A single union on the stack is enough for an integer and avoids an allocation. A result with
	// trailing data, such as a string, does not fit and comes back as AE_BUFFER_OVERFLOW, which is
	// reported below as the wrong type of data.
	union acpi_object out;
	struct acpi_buffer buf = {sizeof(out), &out};
	acpi_status s = acpi_evaluate_object(obj, pathname, args, &buf);
	if (s == AE_BUFFER_OVERFLOW || (s == AE_OK && (!buf.length || out.type != ACPI_TYPE_INTEGER)))
		return AE_BAD_DATA;
	if (s != AE_OK)
		return s;
	*value = out.integer.value;
	return AE_OK;
}

extern "C" acpi_status acpi_load_table(struct acpi_table_header *table)
{
	if (!table || table->length < sizeof(*table))
		return AE_BAD_PARAMETER;
	if (!acpi_gbl_root_node)
		return AE_NO_NAMESPACE;
	// The DSDT decides how wide integers are for every block.
	if (!memcmp(table->signature, "DSDT", 4))
		acpi_gbl_integer_bit_width = table->revision < 2 ? 32 : 64;
	// The signature in the header is four characters with no NUL, so it is copied and terminated
	// before it is used as a string.
	char sig[5];
	memcpy(sig, table->signature, 4);
	sig[4] = 0;
	mutex_guard g(acpi_interpreter_lock);
	return aml_load_block((const u8 *)table, table->length, sig);
}

// A device's _STA: present unless it says otherwise.
static u64 device_status(struct acpi_ns_node *n)
{
	// Names are compared as four characters packed into a little-endian integer: '_' 0x5f, 'S'
	// 0x53, 'T' 0x54 and 'A' 0x41, lowest byte first, give 0x4154535f.
	struct acpi_ns_node *sta = ns_child(n, 0x4154535f); // _STA
	if (!sta)
		return 0xf;
	struct aml_obj *r = nullptr;
	u64 v = 0;
	if (aml_evaluate(sta, nullptr, 0, &r) != AE_OK || !r || r->type != ACPI_TYPE_INTEGER)
		v = 0; // a broken _STA: not present
	else
		v = r->integer;
	aml_put(r);
	return v;
}

static void run_ini(struct acpi_ns_node *n)
{
	if (struct acpi_ns_node *ini = ns_child(n, 0x494e495f)) { // _INI
		struct aml_obj *r = nullptr;
		// An _INI that is not a method has nothing to run and is passed over.
		if (ini->type == ACPI_TYPE_METHOD)
			aml_evaluate(ini, nullptr, 0, &r);
		aml_put(r);
	}
}

// Devices below a present device (or one that functions without being present) are set up, parents first.
static void init_devices(struct acpi_ns_node *n, int depth)
{
	// The depth limit bounds the recursion and so the kernel stack it uses.
	for (struct acpi_ns_node *c = n->child; c && depth < 32; c = c->next) {
		if (c->type != ACPI_TYPE_DEVICE && c->type != ACPI_TYPE_PROCESSOR && c->type != ACPI_TYPE_THERMAL &&
		    c->type != ACPI_TYPE_ANY && c->type != ACPI_TYPE_POWER)
			continue;
		if (c->type == ACPI_TYPE_DEVICE || c->type == ACPI_TYPE_PROCESSOR) {
			u64 sta = device_status(c);
			// Bit 0 of _STA means present and bit 3 functioning. A value of 0x8 therefore skips
			// this device's _INI but still visits its children, while 0 skips the whole subtree.
			if (!(sta & 1)) {
				// Absent but functioning: its children may still be there.
				if (sta & 8)
					init_devices(c, depth + 1);
				continue;
			}
			run_ini(c);
		}
		init_devices(c, depth + 1);
	}
}

extern "C" acpi_status acpi_initialize_objects(u32 flags)
{
	if (!acpi_gbl_root_node)
		return AE_NO_NAMESPACE;
	mutex_guard g(acpi_interpreter_lock);
	struct acpi_ns_node *sb = ns_child(acpi_gbl_root_node, 0x5f42535f); // _SB_
	if (sb)
		run_ini(sb);
	init_devices(acpi_gbl_root_node, 0);
	return AE_OK;
}

namespace {
// One pending handler call. The work item belongs to notify_run once it is queued, and to
// dispatch_notify if queueing fails.
struct notify_work {
	struct acpi_ns_node *node;
	u32 value;
	acpi_notify_handler fn;
	void *ctx;
};

void notify_run(void *p)
{
	auto *w = (notify_work *)p;
	w->fn(w->node, w->value, w->ctx);
	kfree(w);
}
} // namespace

// Values up to 0x7f are system notifications, the rest the device's own;
// the handler on the root sees every device's.
void dispatch_notify(struct acpi_ns_node *n, u32 value)
{
	int kind = value <= 0x7f ? 0 : 1;
	struct acpi_ns_node *root = acpi_gbl_root_node;
	// For a notification on the root itself the second slot stays empty, otherwise its handler
	// would be called twice. As an example, value 0x80 gives kind 1 and picks the device-specific
	// handlers of both nodes.
	acpi_notify_handler fns[2] = {n->notify[kind], n != root ? root->notify[kind] : nullptr};
	void *ctxs[2] = {n->notify_ctx[kind], root->notify_ctx[kind]};
	for (int i = 0; i < 2; i++) {
		if (!fns[i])
			continue;
		// Each handler gets its own item, because notify_run frees what it is given.
		auto *w = (notify_work *)kmalloc(sizeof(notify_work), GFP_ATOMIC);
		if (!w)
			return;
		*w = {n, value, fns[i], ctxs[i]};
		if (acpi_os_execute(1, notify_run, w) != AE_OK)
			kfree(w);
	}
}

// Evaluates a method or name that should yield a package of references and collects their handles.
// list->count stays 0 unless every element is valid, so callers must go by the count and ignore
// handles that a failed run has already stored.
extern "C" acpi_status acpi_evaluate_reference(acpi_handle obj, const char *pathname, struct acpi_object_list *args,
					       struct acpi_handle_list *list)
{
	if (!list)
		return AE_BAD_PARAMETER;
	list->count = 0;
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(obj, pathname, args, &b);
	if (s != AE_OK)
		return s;
	auto *pkg = (union acpi_object *)b.pointer;
	if (!b.length || !pkg) {
		printk(KERN_ERR "ACPI: No return object (len %lX ptr %p)\n", b.length, b.pointer);
		s = AE_BAD_DATA;
	} else if (pkg->type != ACPI_TYPE_PACKAGE) {
		printk(KERN_ERR "ACPI: Expecting a [Package], found type %X\n", pkg->type);
		s = AE_BAD_DATA;
	} else if (!pkg->package.count) {
		printk(KERN_ERR "ACPI: [Package] has zero elements (%p)\n", pkg);
		s = AE_BAD_DATA;
	} else if (pkg->package.count > ACPI_MAX_HANDLES) {
		// The handles array has a fixed size; a longer package is refused instead of being cut
		// short.
		s = AE_NO_MEMORY;
	} else {
		for (u32 i = 0; i < pkg->package.count; i++) {
			union acpi_object *e = &pkg->package.elements[i];
			if (e->type != ACPI_TYPE_LOCAL_REFERENCE) {
				printk(KERN_ERR "ACPI: Expecting a [Reference] package element, found type %X\n", e->type);
				s = AE_BAD_DATA;
				break;
			}
			if (!e->reference.handle) {
				printk(KERN_WARNING "ACPI: Invalid reference in package %s\n", pathname ? pathname : "");
				s = AE_NULL_ENTRY;
				break;
			}
			list->handles[i] = e->reference.handle;
		}
		if (s == AE_OK)
			list->count = pkg->package.count;
	}
	kfree(b.pointer);
	return s;
}

// Flattens a package into a caller-supplied buffer laid out by a format string with one letter per
// element. Each element takes an 8-byte slot at the front, holding either the number itself ('N')
// or a pointer to data stored behind the slots. The first pass checks types and adds up sizes, the
// second copies.
extern "C" acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
					    struct acpi_buffer *buffer)
{
	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
		printk(KERN_WARNING "ACPI: Invalid package argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!format || !format->pointer || format->length < 1) {
		printk(KERN_WARNING "ACPI: Invalid format argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!buffer) {
		printk(KERN_WARNING "ACPI: Invalid buffer argument\n");
		return AE_BAD_PARAMETER;
	}
	const char *fmt = (const char *)format->pointer;
	// The format length counts its closing NUL, so "NS" has length 3 and describes two elements.
	// Package elements beyond the format are ignored.
	u32 count = (u32)format->length - 1;
	if (count > package->package.count) {
		printk(KERN_WARNING "ACPI: Format specifies more objects [%d] than exist in package [%d].\n", count,
		       package->package.count);
		return AE_BAD_DATA;
	}
	// size adds up the slots and tail the data behind them. For "NS" with a number and a
	// five-character string, size is 16 and tail is 6, so 22 bytes are needed.
	unsigned long size = 0, tail = 0;
	for (u32 i = 0; i < count; i++) {
		union acpi_object *e = &package->package.elements[i];
		switch (e->type) {
		case ACPI_TYPE_INTEGER:
			if (fmt[i] == 'N') {
				size += 8;
			} else if (fmt[i] == 'S') {
				size += 8;
				tail += 9;
			} else {
				printk(KERN_WARNING "ACPI: Invalid package element [%d]: got number, expecing [%c]\n", i,
				       fmt[i]);
				return AE_BAD_DATA;
			}
			break;
		case ACPI_TYPE_STRING:
		case ACPI_TYPE_BUFFER: {
			u32 len = e->type == ACPI_TYPE_STRING ? e->string.length : e->buffer.length;
			if (fmt[i] == 'S') {
				size += 8;
				tail += len + 1;
			} else if (fmt[i] == 'B') {
				size += 8;
				tail += len;
			} else {
				printk(KERN_WARNING "ACPI: Invalid package element [%d] got string/buffer, expecing [%c]\n",
				       i, fmt[i]);
				return AE_BAD_DATA;
			}
			break;
		}
		default: return AE_SUPPORT;
		}
	}
	unsigned long need = size + tail;
	// Calling with length 0 is a way to ask for the size: the check comes before the pointer is
	// looked at, so the pointer may still be null.
	if (buffer->length < need) {
		buffer->length = need;
		return AE_BUFFER_OVERFLOW;
	}
	if (!buffer->pointer)
		return AE_BAD_PARAMETER;
	// head steps through the slots while text starts right after the last of them.
	u8 *head = (u8 *)buffer->pointer, *text = head + size;
	for (u32 i = 0; i < count; i++, head += 8) {
		union acpi_object *e = &package->package.elements[i];
		if (e->type == ACPI_TYPE_INTEGER && fmt[i] == 'N') {
			memcpy(head, &e->integer.value, 8);
			continue;
		}
		// The slot gets an absolute address inside this buffer, so the result cannot be moved or
		// copied elsewhere without adjusting it.
		memcpy(head, &text, sizeof(text));
		if (e->type == ACPI_TYPE_INTEGER) {
			memcpy(text, &e->integer.value, 8);
			text[8] = 0;
			text += 9;
		} else if (e->type == ACPI_TYPE_STRING) {
			memcpy(text, e->string.pointer, e->string.length);
			text[e->string.length] = 0;
			text += e->string.length + 1;
		} else {
			memcpy(text, e->buffer.pointer, e->buffer.length);
			text += e->buffer.length;
		}
	}
	return AE_OK;
}
