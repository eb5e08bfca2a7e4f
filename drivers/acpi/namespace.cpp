// The namespace: a tree of named nodes, its lookups by AML's search rules,
// walks, and the objects the interpreter keeps in it.
#include "aml.h"
#include <asm/irqflags.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Builds and searches the ACPI namespace, and makes the reference-counted objects that its nodes
// hold. Names are kept as four bytes packed into a u32, so text paths and AML name strings end up
// in one lookup: ns_lookup encodes text to AML form and ns_lookup_raw parses that and walks the
// tree. acpi_ns_initialize must come first, as it creates the root and the predefined names; the
// acpi_* functions then work on handles, which are node pointers. No lock is taken here, so
// callers must keep changes and lookups apart.
struct acpi_ns_node *acpi_gbl_root_node;
u8 acpi_gbl_integer_bit_width = 64;

// Allocations must not sleep while interrupts are off, and the interpreter may be called that way.
static gfp_t aml_gfp() { return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL; }

// The object comes zeroed with one reference, owned by the caller, who ends it with aml_put. Null
// when memory runs out.
extern "C" struct aml_obj *aml_alloc(u8 type)
{
	auto *o = (struct aml_obj *)kzalloc(sizeof(struct aml_obj), aml_gfp());
	if (!o)
		return nullptr;
	o->refs = 1;
	o->type = type;
	return o;
}

extern "C" struct aml_obj *aml_integer(u64 v)
{
	struct aml_obj *o = aml_alloc(ACPI_TYPE_INTEGER);
	if (o)
		o->integer = v;
	return o;
}

// Copies len bytes and adds a terminator not counted in len. With s null the text is len zero
// bytes, for the caller to fill.
extern "C" struct aml_obj *aml_string(const char *s, u32 len)
{
	struct aml_obj *o = aml_alloc(ACPI_TYPE_STRING);
	if (!o)
		return nullptr;
	o->str.ptr = (char *)kmalloc(len + 1, aml_gfp());
	if (!o->str.ptr) {
		kfree(o);
		return nullptr;
	}
	if (s)
		memcpy(o->str.ptr, s, len);
	else
		memset(o->str.ptr, 0, len);
	o->str.ptr[len] = 0;
	o->str.len = len;
	return o;
}

extern "C" struct aml_obj *aml_buffer(const u8 *b, u32 len)
{
	struct aml_obj *o = aml_alloc(ACPI_TYPE_BUFFER);
	if (!o)
		return nullptr;
	// One spare byte: an empty buffer still has a pointer.
	o->buf.ptr = (u8 *)kzalloc(len + 1, aml_gfp());
	if (!o->buf.ptr) {
		kfree(o);
		return nullptr;
	}
	if (b)
		memcpy(o->buf.ptr, b, len);
	o->buf.len = len;
	return o;
}

extern "C" struct aml_obj *aml_package(u32 count)
{
	struct aml_obj *o = aml_alloc(ACPI_TYPE_PACKAGE);
	if (!o)
		return nullptr;
	// One spare slot keeps the pointer valid for a count of 0. Elements start null, which aml_put
	// accepts, so a half-filled package can be released.
	o->pkg.elems = (struct aml_obj **)kzalloc((count + 1) * sizeof(struct aml_obj *), aml_gfp());
	if (!o->pkg.elems) {
		kfree(o);
		return nullptr;
	}
	o->pkg.count = count;
	return o;
}

extern "C" struct aml_obj *aml_get(struct aml_obj *o)
{
	if (o)
		o->refs++;
	return o;
}

// Frees on the last reference and then releases what the object holds, so dropping a package can
// free a whole tree of elements.
extern "C" void aml_put(struct aml_obj *o)
{
	if (!o || --o->refs > 0)
		return;
	switch (o->type) {
	case ACPI_TYPE_STRING: kfree(o->str.ptr); break;
	case ACPI_TYPE_BUFFER: kfree(o->buf.ptr); break;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < o->pkg.count; i++)
			aml_put(o->pkg.elems[i]);
		kfree(o->pkg.elems);
		break;
	// A field holds a reference on the buffer it cuts from, which keeps that buffer alive.
	case ACPI_TYPE_BUFFER_FIELD: aml_put(o->bfield.target); break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		// A REF_SLOT reference does not own its target, so putting it here would drop a count that
		// was never taken.
		if (o->ref.kind != REF_SLOT)
			aml_put(o->ref.target);
		break;
	default: break;
	}
	kfree(o);
}

// Packs the first character into the low byte: "_SB_" becomes 0x5F42535F.
static u32 name_of(const char *s)
{
	u32 n = 0;
	for (int i = 0; i < 4; i++)
		n |= (u32)(u8)(s[i] ? s[i] : '_') << (8 * i);
	return n;
}

extern "C" struct acpi_ns_node *ns_child(struct acpi_ns_node *parent, u32 name)
{
	for (struct acpi_ns_node *c = parent ? parent->child : nullptr; c; c = c->next)
		if (c->name == name)
			return c;
	return nullptr;
}

// Does not look for an existing child of that name; ns_child would go on finding the earlier one.
// The parent must not be null.
extern "C" struct acpi_ns_node *ns_add(struct acpi_ns_node *parent, u32 name, u8 type)
{
	auto *n = (struct acpi_ns_node *)kzalloc(sizeof(struct acpi_ns_node), aml_gfp());
	if (!n)
		return nullptr;
	n->name = name;
	n->type = type;
	n->parent = parent;
	// Appended, so walks see objects in the order the tables declare them.
	struct acpi_ns_node **at = &parent->child;
	while (*at)
		at = &(*at)->next;
	*at = n;
	return n;
}

// Frees a subtree from the leaves up. It does not unlink n from its parent, which is the job of
// ns_remove.
static void ns_free(struct acpi_ns_node *n)
{
	while (n->child) {
		struct acpi_ns_node *c = n->child;
		// Unhooked before it is freed, so the list never leads to freed memory.
		n->child = c->next;
		ns_free(c);
	}
	// Owners of attached data are told while the node is still valid, though its children are gone
	// by then.
	for (int i = 0; i < ACPI_NODE_DATA_SLOTS; i++)
		if (n->data_handler[i])
			n->data_handler[i](n, 0, n->data[i]);
	aml_put(n->obj);
	kfree(n);
}

extern "C" void ns_remove(struct acpi_ns_node *node)
{
	// The root has no parent and is refused; ns_reset frees it.
	if (!node || !node->parent)
		return;
	for (struct acpi_ns_node **at = &node->parent->child; *at; at = &(*at)->next) {
		if (*at == node) {
			*at = node->next;
			break;
		}
	}
	ns_free(node);
}

// A name string's parts: how far up it starts, whether from the root, its segments.
struct parsed_name {
	bool root;
	u32 up;
	u32 count;
	// Points into the caller's bytes, so it is valid only as long as they are; null for a name
	// without segments.
	const u8 *segs;
};

// Decodes an AML name string without reading past len. The bytes 5C 2E "_SB_" "PCI0" give root
// set, count 2 and segs at offset 2, which needs 10 bytes in all.
static bool parse_name(const u8 *p, u32 len, parsed_name *out)
{
	u32 i = 0;
	*out = {};
	if (i < len && p[i] == '\\') {
		out->root = true;
		i++;
	}
	while (i < len && p[i] == '^') {
		out->up++;
		i++;
	}
	if (i >= len)
		return false;
	// A null name has no segments: it stands for the place the prefixes lead to.
	if (p[i] == 0) {
		out->count = 0;
		return true;
	}
	// 0x2E announces two segments, 0x2F a count byte and that many; anything else starts a single
	// segment.
	if (p[i] == 0x2e) {
		out->count = 2;
		i++;
	} else if (p[i] == 0x2f) {
		if (i + 1 >= len)
			return false;
		out->count = p[i + 1];
		i += 2;
	} else {
		out->count = 1;
	}
	// All segments must fit before segs is set, so lookups can read them unchecked. The sum is
	// done in 64 bits.
	if (i + 4ull * out->count > len)
		return false;
	out->segs = p + i;
	return true;
}

// Same byte order as name_of, so names from AML and from C strings compare equal.
static u32 seg(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

extern "C" struct acpi_ns_node *ns_lookup_raw(struct acpi_ns_node *scope, const u8 *name, u32 len, bool search_up)
{
	parsed_name pn;
	if (!parse_name(name, len, &pn))
		return nullptr;
	struct acpi_ns_node *n = pn.root ? acpi_gbl_root_node : scope;
	// More carets than levels walks off the root and ends as not found.
	for (u32 i = 0; i < pn.up && n; i++)
		n = n->parent;
	if (!n)
		return nullptr;
	if (pn.count == 0)
		return n;
	// A lone segment without prefixes is searched for in every enclosing scope.
	if (pn.count == 1 && !pn.root && !pn.up && search_up) {
		// Starts in the scope itself, so the nearest definition hides those further out.
		for (; n; n = n->parent)
			if (struct acpi_ns_node *c = ns_child(n, seg(pn.segs)))
				return c;
		return nullptr;
	}
	// Other names are followed exactly, one child per segment, and a missing step ends the loop
	// with null.
	for (u32 i = 0; i < pn.count && n; i++)
		n = ns_child(n, seg(pn.segs + 4 * i));
	return n;
}

// A path as people write it ("\_SB.PCI0", "^LNKA", "_STA") in AML's form.
static u32 encode_path(const char *path, u8 *out, u32 size)
{
	u32 o = 0;
	const char *p = path;
	if (*p == '\\')
		out[o++] = *p++;
	while (*p == '^' && o < size)
		out[o++] = *p++;
	u8 segs[32][4];
	u32 count = 0;
	while (*p && count < 32) {
		u32 l = 0;
		while (p[l] && p[l] != '.')
			l++;
		if (l == 0 || l > 4)
			return 0;
		for (u32 i = 0; i < 4; i++)
			segs[count][i] = i < l ? (u8)p[i] : '_';
		count++;
		p += l;
		if (*p == '.')
			p++;
	}
	// Text left over means more than 32 segments. The 2 covers the longest count prefix, so the
	// writes below need no checks of their own.
	if (*p || o + 2 + 4 * count > size)
		return 0;
	if (count == 0)
		out[o++] = 0;
	else if (count == 2)
		out[o++] = 0x2e;
	else if (count > 2) {
		out[o++] = 0x2f;
		out[o++] = (u8)count;
	}
	for (u32 i = 0; i < count; i++, o += 4)
		memcpy(out + o, segs[i], 4);
	return o;
}

extern "C" struct acpi_ns_node *ns_lookup(struct acpi_ns_node *scope, const char *path, bool search_up)
{
	// Fits 32 segments (128 bytes), a two-byte prefix and up to ten leading root or caret
	// characters.
	u8 raw[140];
	u32 len = encode_path(path, raw, sizeof(raw));
	if (!len)
		return nullptr;
	return ns_lookup_raw(scope ? scope : acpi_gbl_root_node, raw, len, search_up);
}

// Collects the nodes from the bottom up and prints them in reverse, padding kept, as in
// "\_SB_.PCI0". The root alone gives "\". Text too long for out is cut but still terminated.
extern "C" void ns_path(struct acpi_ns_node *node, char *out, unsigned long size)
{
	if (!size)
		return;
	struct acpi_ns_node *chain[64];
	int n = 0;
	for (struct acpi_ns_node *c = node; c && c->parent && n < 64; c = c->parent)
		chain[n++] = c;
	unsigned long o = 0;
	auto put = [&](char ch) {
		// Keeps one byte free for the terminator.
		if (o + 1 < size)
			out[o++] = ch;
	};
	put('\\');
	for (int i = n - 1; i >= 0; i--) {
		for (int b = 0; b < 4; b++)
			put((char)(chain[i]->name >> (8 * b)));
		if (i)
			put('.');
	}
	out[o] = 0;
}

extern "C" void acpi_get_segment(acpi_handle obj, char name[5])
{
	auto *n = (struct acpi_ns_node *)obj;
	for (int b = 0; b < 4; b++)
		name[b] = n ? (char)(n->name >> (8 * b)) : '?';
	name[4] = 0;
}

static struct acpi_ns_node *to_node(acpi_handle h)
{
	if (h == ACPI_ROOT_OBJECT)
		return acpi_gbl_root_node;
	return (struct acpi_ns_node *)h;
}

extern "C" void ns_reset(void)
{
	if (acpi_gbl_root_node)
		ns_free(acpi_gbl_root_node);
	acpi_gbl_root_node = nullptr;
}

// A path without a parent must start at the root. There is no search of enclosing scopes: a name
// missing from the given one is AE_NOT_FOUND.
extern "C" acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret)
{
	if (!ret || !pathname)
		return AE_BAD_PARAMETER;
	*ret = nullptr;
	if (!acpi_gbl_root_node)
		return AE_NO_NAMESPACE;
	struct acpi_ns_node *scope = parent ? to_node(parent) : acpi_gbl_root_node;
	if (!parent && pathname[0] != '\\')
		return AE_BAD_PARAMETER;
	struct acpi_ns_node *n = ns_lookup(scope, pathname, false);
	if (!n)
		return AE_NOT_FOUND;
	*ret = n;
	return AE_OK;
}

extern "C" acpi_status acpi_get_parent(acpi_handle obj, acpi_handle *parent)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !parent)
		return AE_BAD_PARAMETER;
	// Only the root has no parent, so climbing callers can take AE_NULL_ENTRY as the end.
	if (!n->parent)
		return AE_NULL_ENTRY;
	*parent = n->parent;
	return AE_OK;
}

extern "C" acpi_status acpi_get_type(acpi_handle obj, acpi_object_type *type)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !type)
		return AE_BAD_PARAMETER;
	*type = n->type;
	return AE_OK;
}

extern "C" acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
					    acpi_handle *next)
{
	// Given a child, the search goes on after it and parent is ignored; without one it starts at
	// parent's first child.
	struct acpi_ns_node *c = child ? to_node(child)->next
				       : (parent ? to_node(parent) : acpi_gbl_root_node)->child;
	for (; c; c = c->next) {
		if (type == ACPI_TYPE_ANY || c->type == type) {
			if (next)
				*next = c;
			return AE_OK;
		}
	}
	return AE_NOT_FOUND;
}

extern "C" acpi_status acpi_get_pathname(acpi_handle obj, struct acpi_buffer *buf)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !buf)
		return AE_BAD_PARAMETER;
	char path[256];
	ns_path(n, path, sizeof(path));
	unsigned long need = strlen(path) + 1;
	// Here the caller owns the new buffer and must free it. Otherwise a buffer that is too small
	// gets the needed length back: "\_SB_.PCI0" needs 11 with its terminator.
	if (buf->length == ACPI_ALLOCATE_BUFFER) {
		buf->pointer = kmalloc(need, aml_gfp());
		if (!buf->pointer)
			return AE_NO_MEMORY;
	} else if (buf->length < need) {
		buf->length = need;
		return AE_BUFFER_OVERFLOW;
	}
	memcpy(buf->pointer, path, need);
	buf->length = need;
	return AE_OK;
}

// Visits parents before children. Nodes of another type are not reported, but their children are
// still searched.
static acpi_status walk(struct acpi_ns_node *n, acpi_object_type type, u32 depth, u32 max_depth,
			acpi_walk_callback cb, void *context, void **ret)
{
	// The next sibling is read after the callback, so a callback must not remove the node it is
	// given.
	for (struct acpi_ns_node *c = n->child; c; c = c->next) {
		if (type == ACPI_TYPE_ANY || c->type == type) {
			acpi_status s = cb(c, depth, context, ret);
			if (s == AE_CTRL_TERMINATE)
				return s;
			// AE_CTRL_DEPTH in the callers' terms: skip the children.
			if (s != AE_OK)
				continue;
		}
		if (depth < max_depth && c->child) {
			acpi_status s = walk(c, type, depth + 1, max_depth, cb, context, ret);
			if (s == AE_CTRL_TERMINATE)
				return s;
		}
	}
	return AE_OK;
}

// The start node itself is not reported. Its children are depth 1, so a max_depth of 1 stays with
// them.
extern "C" acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth,
					   acpi_walk_callback cb, void *context, void **ret)
{
	struct acpi_ns_node *n = to_node(start);
	if (!n || !cb || !max_depth)
		return AE_BAD_PARAMETER;
	acpi_status s = walk(n, type, 1, max_depth, cb, context, ret);
	// A callback that stops the walk early has what it wanted, so this counts as success.
	return s == AE_CTRL_TERMINATE ? AE_OK : s;
}

// The handler's address is the key under which the data is found again, so a node holds one entry
// per handler.
extern "C" acpi_status acpi_attach_data(acpi_handle obj, acpi_object_handler handler, void *data)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !handler || !data)
		return AE_BAD_PARAMETER;
	int free = -1;
	// Runs through all slots even after finding a free one, as the same handler may sit in a later
	// slot.
	for (int i = 0; i < ACPI_NODE_DATA_SLOTS; i++) {
		if (n->data_handler[i] == handler)
			return AE_ALREADY_EXISTS;
		if (!n->data_handler[i] && free < 0)
			free = i;
	}
	if (free < 0)
		return AE_NO_MEMORY;
	n->data_handler[free] = handler;
	n->data[free] = data;
	return AE_OK;
}

// Forgets the data without calling the handler; releasing it is up to the caller.
extern "C" acpi_status acpi_detach_data(acpi_handle obj, acpi_object_handler handler)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !handler)
		return AE_BAD_PARAMETER;
	for (int i = 0; i < ACPI_NODE_DATA_SLOTS; i++) {
		if (n->data_handler[i] == handler) {
			n->data_handler[i] = nullptr;
			n->data[i] = nullptr;
			return AE_OK;
		}
	}
	return AE_NOT_FOUND;
}

extern "C" acpi_status acpi_get_data(acpi_handle obj, acpi_object_handler handler, void **data)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !handler || !data)
		return AE_BAD_PARAMETER;
	for (int i = 0; i < ACPI_NODE_DATA_SLOTS; i++) {
		if (n->data_handler[i] == handler) {
			*data = n->data[i];
			return AE_OK;
		}
	}
	return AE_NOT_FOUND;
}

// Bit i of type selects slot i, so a type of 3 claims both.
extern "C" acpi_status acpi_install_notify_handler(acpi_handle obj, u32 type, acpi_notify_handler handler,
						   void *context)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !handler || !type || type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	// Both slots are checked before either is written, so a refusal leaves nothing half installed.
	for (int i = 0; i < 2; i++)
		if ((type & (1u << i)) && n->notify[i])
			return AE_ALREADY_EXISTS;
	for (int i = 0; i < 2; i++) {
		if (type & (1u << i)) {
			n->notify[i] = handler;
			n->notify_ctx[i] = context;
		}
	}
	return AE_OK;
}

extern "C" acpi_status acpi_remove_notify_handler(acpi_handle obj, u32 type, acpi_notify_handler handler)
{
	struct acpi_ns_node *n = to_node(obj);
	if (!n || !handler || !type || type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	// Each selected slot must hold this very handler, or none is cleared.
	for (int i = 0; i < 2; i++)
		if ((type & (1u << i)) && n->notify[i] != handler)
			return AE_NOT_EXIST;
	for (int i = 0; i < 2; i++)
		if (type & (1u << i))
			n->notify[i] = nullptr;
	return AE_OK;
}

extern "C" const char *acpi_format_exception(acpi_status s)
{
	struct row {
		acpi_status s;
		const char *name;
	};
	static constexpr row rows[] = {
		{AE_OK, "AE_OK"},
		{AE_ERROR, "AE_ERROR"},
		{AE_NO_MEMORY, "AE_NO_MEMORY"},
		{AE_NOT_FOUND, "AE_NOT_FOUND"},
		{AE_NOT_EXIST, "AE_NOT_EXIST"},
		{AE_ALREADY_EXISTS, "AE_ALREADY_EXISTS"},
		{AE_TYPE, "AE_TYPE"},
		{AE_NULL_ENTRY, "AE_NULL_ENTRY"},
		{AE_BUFFER_OVERFLOW, "AE_BUFFER_OVERFLOW"},
		{AE_NOT_IMPLEMENTED, "AE_NOT_IMPLEMENTED"},
		{AE_SUPPORT, "AE_SUPPORT"},
		{AE_LIMIT, "AE_LIMIT"},
		{AE_TIME, "AE_TIME"},
		{AE_NOT_ACQUIRED, "AE_NOT_ACQUIRED"},
		{AE_BAD_PARAMETER, "AE_BAD_PARAMETER"},
		{AE_BAD_DATA, "AE_BAD_DATA"},
		{AE_AML_BAD_OPCODE, "AE_AML_BAD_OPCODE"},
		{AE_AML_BUFFER_LIMIT, "AE_AML_BUFFER_LIMIT"},
		{AE_AML_OPERAND_TYPE, "AE_AML_OPERAND_TYPE"},
		{AE_AML_DIVIDE_BY_ZERO, "AE_AML_DIVIDE_BY_ZERO"},
		{AE_AML_BAD_NAME, "AE_AML_BAD_NAME"},
		{AE_AML_REGION_LIMIT, "AE_AML_REGION_LIMIT"},
		{AE_AML_PACKAGE_LIMIT, "AE_AML_PACKAGE_LIMIT"},
		{AE_AML_INFINITE_LOOP, "AE_AML_INFINITE_LOOP"},
		{AE_AML_NESTING, "AE_AML_NESTING"},
		{AE_AML_TRUNCATED, "AE_AML_TRUNCATED"},
		{AE_AML_UNINITIALIZED, "AE_AML_UNINITIALIZED"},
		{AE_AML_NO_RESOURCE_END_TAG, "AE_AML_NO_RESOURCE_END_TAG"},
		{AE_AML_BAD_RESOURCE_VALUE, "AE_AML_BAD_RESOURCE_VALUE"},
		{AE_CTRL_TERMINATE, "AE_CTRL_TERMINATE"},
	};
	for (const row &r : rows)
		if (r.s == s)
			return r.name;
	return "AE_UNKNOWN_STATUS";
}

// The scopes every namespace has, and the objects the interpreter answers itself.
struct predefined_object {
	char name[5];
	u8 type;
};
static constexpr predefined_object predefined[] = {
	{"_GPE", ACPI_TYPE_ANY}, {"_PR_", ACPI_TYPE_ANY}, {"_SB_", ACPI_TYPE_DEVICE}, {"_SI_", ACPI_TYPE_ANY},
	{"_TZ_", ACPI_TYPE_ANY}, {"_GL_", ACPI_TYPE_MUTEX}, {"_OS_", ACPI_TYPE_STRING}, {"_REV", ACPI_TYPE_INTEGER},
};

// _OSI(name): Ones when the interface is supported.
static struct aml_obj *acpi_osi_method(struct aml_obj **args)
{
	struct aml_obj *a = args[0];
	// An argument that is no string counts as an unsupported interface.
	bool yes = a && a->type == ACPI_TYPE_STRING && acpi_osi_supported(a->str.ptr);
	// Ones must match the integer width in use: 0xffffffff with 32-bit integers, all 64 bits
	// otherwise.
	return aml_integer(yes ? (acpi_gbl_integer_bit_width == 32 ? 0xffffffffull : ~0ull) : 0);
}
extern "C" const char *acpi_os_name_override(void);

extern "C" acpi_status acpi_ns_initialize(void)
{
	// Frees any earlier tree, so a second call starts afresh; it also picks up what a failed call
	// left behind.
	ns_reset();
	acpi_gbl_root_node = (struct acpi_ns_node *)kzalloc(sizeof(struct acpi_ns_node), aml_gfp());
	if (!acpi_gbl_root_node)
		return AE_NO_MEMORY;
	acpi_gbl_root_node->name = name_of("\\___");
	acpi_gbl_root_node->type = ACPI_TYPE_DEVICE;
	for (auto &p : predefined) {
		struct acpi_ns_node *n = ns_add(acpi_gbl_root_node, name_of(p.name), p.type);
		if (!n)
			return AE_NO_MEMORY;
		if (p.type == ACPI_TYPE_MUTEX) {
			n->obj = aml_alloc(ACPI_TYPE_MUTEX);
		} else if (p.type == ACPI_TYPE_STRING) {
			const char *os = acpi_os_name_override();
			if (os && *os)
				printk(KERN_INFO "ACPI: Overriding _OS definition to '%s'\n", os);
			else
				os = "Microsoft Windows NT";
			n->obj = aml_string(os, (u32)strlen(os));
		} else if (p.type == ACPI_TYPE_INTEGER) {
			n->obj = aml_integer(2);
		} else {
			continue;
		}
		// Catches a failed allocation from each of the branches above.
		if (!n->obj)
			return AE_NO_MEMORY;
	}
	if (acpi_osi_method_disabled)
		return AE_OK;
	struct acpi_ns_node *osi = ns_add(acpi_gbl_root_node, name_of("_OSI"), ACPI_TYPE_METHOD);
	if (!osi || !(osi->obj = aml_alloc(ACPI_TYPE_METHOD)))
		return AE_NO_MEMORY;
	// One declared argument, the one acpi_osi_method reads as args[0].
	osi->obj->method.argc = 1;
	osi->obj->method.native = acpi_osi_method;
	osi->obj->method.node = osi;
	return AE_OK;
}
