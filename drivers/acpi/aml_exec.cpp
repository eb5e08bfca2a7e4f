// The AML interpreter: one pass over a definition block builds the
// namespace, and methods run straight from their bytes when called. Every
// read is bounded by the block's end, loops and nesting by limits of ours,
// so a bad table fails its own load or evaluation and nothing else.
#include "aml.h"
#include <asm/irqflags.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>


// No timer of 100 ns ticks is kept: a count that only goes up stands for it.
extern "C" u64 acpi_os_get_timer(void)
{
	// The counter starts at zero, and zero also marks the first call, so the notice prints once.
	// It is raised before being returned: the first caller gets 1, the next 2.
	static u64 t;
	if (!t)
		printk(KERN_ERR "ACPI: acpi_os_get_timer() TBD\n");
	return ++t;
}

namespace {

// GFP_KERNEL may sleep to reclaim memory, which must not happen with interrupts off, so such
// callers get the atomic kind.
gfp_t aml_gfp() { return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL; }

// Cuts results to the integer width in force: 0xffffffff at 32 bits, all 64 bits otherwise. The
// same value stands for true in logical() and for "no match" in match().
u64 int_mask() { return acpi_gbl_integer_bit_width == 32 ? 0xffffffffull : ~0ull; }
// 4 or 8: how many bytes an integer fills when it becomes a buffer, and the most to_integer()
// reads back out of one.
u32 int_bytes() { return acpi_gbl_integer_bit_width / 8; }

// One running method's storage. run_method() allocates it zeroed, so a null slot means
// uninitialized. Each filled slot holds a reference of its own, which free_frame() gives up.
struct frame {
	struct aml_obj *args[7];
	struct aml_obj *locals[8];
	struct aml_obj *ret;
	// nodes the method created, removed when it returns
	struct acpi_ns_node **temps;
	u32 ntemps, captemps;
};

// Shared by every level of one evaluation: the interpreter runs one at a time.
struct exec_state {
	// Terms open at this moment. term() raises it on entry and lowers it on the way out; a called
	// method goes on counting from its caller's level.
	int depth;
	int calls;
	unsigned long stack_top; // where the evaluation began
	// The first error printed. aml_load_block() returns it in preference to the status of the
	// outermost reader.
	acpi_status error;
	// Set once an error is logged, so the levels that unwind after it stay quiet.
	bool reported;
};

// A reader over one block or one method body. Each method call gets a new one with its own
// position, scope and status, while es is shared with the caller.
struct interp {
	const u8 *table; // start of the block, for offsets
	const char *sig;
	// end moves inward while a nested package is read and is put back afterwards. need() measures
	// against it, so an inner term cannot read past its package.
	const u8 *p, *end;
	struct acpi_ns_node *scope;
	// Null while the top level of a table runs. There are then no locals, arguments or Return, and
	// the nodes declared are permanent.
	frame *f;
	exec_state *es;
	// Anything but AE_OK makes ok() false and the parsers stop early. Return, Break and Continue
	// unwind by this same path, until while_op() or run_method() takes the code.
	acpi_status st; // AE_OK, an error, or a control code
};

void fail(interp &in, acpi_status s)
{
	// The first status wins. A failure met while unwinding, or after a control code was set,
	// neither replaces it nor prints.
	if (in.st != AE_OK)
		return;
	in.st = s;
	if (!in.es->reported) {
		in.es->reported = true;
		in.es->error = s;
		printk(KERN_ERR "ACPI: %s in %.4s at offset 0x%lx\n", acpi_format_exception(s), in.sig,
		       (unsigned long)(in.p - in.table));
	}
}

bool ok(interp &in) { return in.st == AE_OK; }

bool need(interp &in, unsigned long n)
{
	// Compares the bytes left with n instead of forming p + n, so a large n cannot overflow a
	// pointer. The difference is taken as unsigned, so p must not be past end.
	if ((unsigned long)(in.end - in.p) < n) {
		fail(in, AE_AML_TRUNCATED);
		return false;
	}
	return true;
}

u8 byte(interp &in)
{
	// Gives 0 when the block has run out. The status is set too, so a caller may do several reads
	// in a row and test ok() once.
	if (!need(in, 1))
		return 0;
	return *in.p++;
}

u64 le(interp &in, int n)
{
	if (!need(in, n))
		return 0;
	// Built low byte first from single bytes, so the data needs no alignment: 34 12 read with n =
	// 2 gives 0x1234. A short read consumes nothing.
	u64 v = 0;
	for (int i = 0; i < n; i++)
		v |= (u64)in.p[i] << (8 * i);
	in.p += n;
	return v;
}

// The length of what follows, from its first byte on.
u32 pkg_value(interp &in)
{
	// The top two bits tell how many more bytes follow. With none, the low six bits are the value,
	// up to 63. Otherwise the low four bits are the lowest digit and each further byte goes above:
	// 45 12 gives 5 | 0x12 << 4 = 0x125. Three extra bytes make 28 bits, which fit a u32.
	u8 b0 = byte(in);
	u32 n = b0 >> 6;
	if (!n)
		return b0 & 0x3f;
	u32 len = b0 & 0x0f;
	for (u32 i = 0; i < n; i++)
		len |= (u32)byte(in) << (4 + 8 * i);
	return len;
}

const u8 *pkg_end(interp &in)
{
	// The length counts its own encoding, so the start is noted before reading it. A single byte
	// 06 at offset 10 ends the package at 16, leaving five bytes of content.
	const u8 *start = in.p;
	u32 len = pkg_value(in);
	if (!ok(in))
		return in.p;
	// The second test refuses a length smaller than its own encoding: 40 00 encodes 0, and its end
	// would lie before the current position. On failure the position itself is returned, which
	// makes an empty range.
	if (len > (unsigned long)(in.end - start) || start + len < in.p) {
		fail(in, AE_AML_TRUNCATED);
		return in.p;
	}
	return start + len;
}

bool lead_char(u8 c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(u8 c) { return lead_char(c) || (c >= '0' && c <= '9'); }
// A name may open with a letter, the root or parent prefix, or the markers for two (0x2e) or many
// (0x2f) segments. The null name, byte 0, is left out because term() reads that byte as the
// constant zero.
bool name_start(u8 c) { return lead_char(c) || c == '\\' || c == '^' || c == 0x2e || c == 0x2f; }

// Points straight into the table's bytes: not copied, not terminated. The prefixes and the segment
// count are part of it.
struct name_ref {
	const u8 *p;
	u32 len;
};

name_ref name_string(interp &in)
{
	// The raw encoding is kept, so that declare() can walk the prefixes itself. Root prefix, 0x2e
	// and two segments give a length of 1 + 1 + 8 = 10. The length stays 0 until the whole name
	// has been checked.
	name_ref r = {in.p, 0};
	if (!need(in, 1))
		return r;
	if (*in.p == '\\')
		in.p++;
	else
		while (in.p < in.end && *in.p == '^')
			in.p++;
	u8 c = byte(in);
	u32 segs;
	if (c == 0)
		segs = 0;
	else if (c == 0x2e)
		segs = 2;
	else if (c == 0x2f)
		segs = byte(in);
	else {
		segs = 1;
		// The byte just taken was the first letter of a lone segment, so it is handed back before
		// the four characters are checked.
		in.p--;
	}
	// One test covers all segments, at most 255 * 4 = 1020 bytes, so the loop below can index
	// without further checks.
	if (!ok(in) || !need(in, 4ul * segs))
		return r;
	for (u32 i = 0; i < segs; i++) {
		if (!lead_char(in.p[4 * i]) || !name_char(in.p[4 * i + 1]) || !name_char(in.p[4 * i + 2]) ||
		    !name_char(in.p[4 * i + 3])) {
			fail(in, AE_AML_BAD_NAME);
			return r;
		}
	}
	in.p += 4 * segs;
	r.len = (u32)(in.p - r.p);
	return r;
}

u32 last_seg(name_ref n)
{
	// Needs a name with at least one segment, which declare() checks first. The four letters are
	// packed low byte first, the form ns_child() is given: "_ADR" becomes 0x5244415f.
	const u8 *s = n.p + n.len - 4;
	return (u32)s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (u32)s[3] << 24;
}

struct acpi_ns_node *follow_alias(struct acpi_ns_node *n)
{
	// Follows at most eight links, so aliases that form a ring still come to an end. An alias
	// without an object gives null.
	for (int i = 0; n && n->type == ACPI_TYPE_LOCAL_ALIAS && i < 8; i++)
		n = n->obj ? n->obj->ref.node : nullptr;
	return n;
}

struct acpi_ns_node *resolve(interp &in, name_ref n)
{
	// Null means not found and sets no error. The caller decides: most fail, while package_term()
	// keeps the name for later.
	return follow_alias(ns_lookup_raw(in.scope, n.p, n.len, true));
}

// The node a declaration names: its parent must exist; it must not.
struct acpi_ns_node *declare(interp &in, name_ref n, u8 type)
{
	// An earlier error stops the declaration, so callers such as create_field() can run their
	// checks and then call this without testing again.
	if (!ok(in))
		return nullptr;
	// Refuses a name with no segment, such as a bare prefix or the null name; last_seg() needs
	// four real letters at the end.
	if (n.len < 4 || n.p[n.len - 1] == 0) {
		fail(in, AE_AML_BAD_NAME);
		return nullptr;
	}
	// The parent is the name less its last segment, walked without search.
	struct acpi_ns_node *parent = in.scope;
	u32 i = 0;
	if (n.p[0] == '\\') {
		parent = acpi_gbl_root_node;
		i = 1;
	}
	// Each '^' climbs one level. Climbing off the top leaves null, which is reported below as
	// AE_NOT_FOUND.
	for (; i < n.len && n.p[i] == '^' && parent; i++)
		parent = parent->parent;
	u32 nsegs = 1;
	if (i < n.len && n.p[i] == 0x2e)
		nsegs = 2, i += 1;
	else if (i + 1 < n.len && n.p[i] == 0x2f)
		nsegs = n.p[i + 1], i += 2;
	// Stops one short of the last segment. With three segments, k takes 0 and 1 and the third is
	// left for last_seg() to name the new node. A missing parent ends the walk.
	for (u32 k = 0; k + 1 < nsegs && parent; k++) {
		const u8 *sp = n.p + i + 4 * k;
		parent = follow_alias(ns_child(parent, (u32)sp[0] | (u32)sp[1] << 8 | (u32)sp[2] << 16 | (u32)sp[3] << 24));
	}
	if (!parent) {
		fail(in, AE_NOT_FOUND);
		return nullptr;
	}
	// The tree's depth is bounded: its walks and its removal recurse.
	int depth = 0;
	// Counts the parent and everything above it, so a node directly under the root is declared at
	// depth 1.
	for (struct acpi_ns_node *a = parent; a; a = a->parent)
		depth++;
	if (depth > AML_MAX_NS_DEPTH) {
		fail(in, AE_AML_NESTING);
		return nullptr;
	}
	u32 name = last_seg(n);
	if (struct acpi_ns_node *old = ns_child(parent, name)) {
		// A scope the namespace made already takes the table's definition.
		if (old->type == ACPI_TYPE_ANY && !old->obj && type != ACPI_TYPE_ANY) {
			// The node is taken over in place and is not listed in the frame, so it outlives a
			// method that defines it.
			old->type = type;
			return old;
		}
		fail(in, AE_ALREADY_EXISTS);
		return nullptr;
	}
	struct acpi_ns_node *node = ns_add(parent, name, type);
	if (!node) {
		fail(in, AE_NO_MEMORY);
		return nullptr;
	}
	// A node declared by a running method is marked and listed for free_frame() to remove. During
	// a table load there is no frame, and the node stays.
	if (in.f) {
		node->flags |= NS_TEMPORARY;
		if (in.f->ntemps == in.f->captemps) {
			// Room grows 4, 8, 16 and so on. The new array is filled before the old one is freed.
			u32 cap = in.f->captemps ? 2 * in.f->captemps : 4;
			auto *t = (struct acpi_ns_node **)kmalloc(cap * sizeof(struct acpi_ns_node *), aml_gfp());
			if (!t) {
				// Without an entry in the list nothing would remove the node when the method
				// returns, so it goes at once.
				ns_remove(node);
				fail(in, AE_NO_MEMORY);
				return nullptr;
			}
			if (in.f->temps)
				memcpy(t, in.f->temps, in.f->ntemps * sizeof(*t));
			kfree(in.f->temps);
			in.f->temps = t;
			in.f->captemps = cap;
		}
		in.f->temps[in.f->ntemps++] = node;
	}
	return node;
}

// Operands are terms themselves, so the handlers below call back into term(), and those with a
// body call term_list().
struct aml_obj *term(interp &in);
void term_list(interp &in, const u8 *end);

struct aml_obj *no_memory(interp &in)
{
	// The null return lets a caller report and leave in one statement.
	fail(in, AE_NO_MEMORY);
	return nullptr;
}

// Takes over the caller's reference to target and gives it up if the allocation fails. Callers
// must not put target again, whichever way this ends.
struct aml_obj *make_ref(interp &in, ref_kind kind, struct acpi_ns_node *node, struct aml_obj *target, u32 index)
{
	struct aml_obj *r = aml_alloc(ACPI_TYPE_LOCAL_REFERENCE);
	if (!r) {
		aml_put(target);
		return no_memory(in);
	}
	r->ref.kind = kind;
	r->ref.node = node;
	r->ref.target = target;
	r->ref.index = index;
	return r;
}

// The value a node stands for when read.
struct aml_obj *node_value(interp &in, struct acpi_ns_node *n)
{
	// Fields are read afresh each time. Data objects are handed out shared, not copied, which is
	// what lets Index() reach into a named package. Devices, methods and data nodes with no object
	// yet come back as a reference to the node.
	switch (n->type) {
	case ACPI_TYPE_FIELD_UNIT:
	case ACPI_TYPE_BUFFER_FIELD: {
		struct aml_obj *v = nullptr;
		acpi_status s = aml_field_read(n->obj, &v);
		if (s != AE_OK) {
			fail(in, s);
			return nullptr;
		}
		return v;
	}
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
		if (n->obj)
			return aml_get(n->obj);
		[[fallthrough]];
	default:
		return make_ref(in, REF_NAME, n, nullptr, 0);
	}
}

// What a reference refers to, read.
struct aml_obj *deref(interp &in, struct aml_obj *r)
{
	switch (r->ref.kind) {
	case REF_NAME:
		return node_value(in, r->ref.node);
	case REF_UNRESOLVED: {
		// The name was kept as a string together with the scope the package was built in, so it is
		// looked up from there and not from where the read happens.
		struct acpi_ns_node *n = follow_alias(ns_lookup_raw(r->ref.node, (const u8 *)r->ref.target->str.ptr,
								    r->ref.target->str.len, true));
		if (!n) {
			fail(in, AE_NOT_FOUND);
			return nullptr;
		}
		return node_value(in, n);
	}
	case REF_PKG_ELEM: {
		// An element that was never filled is null, and reading it is an error rather than a zero.
		struct aml_obj *e = r->ref.target->pkg.elems[r->ref.index];
		if (!e) {
			fail(in, AE_AML_UNINITIALIZED);
			return nullptr;
		}
		return aml_get(e);
	}
	case REF_BUF_BYTE: {
		// index_op() checked the index when it made the reference, so it is used here as it is.
		// Strings and buffers both yield a single byte as an integer.
		struct aml_obj *t = r->ref.target;
		u8 b = t->type == ACPI_TYPE_BUFFER ? t->buf.ptr[r->ref.index] : (u8)t->str.ptr[r->ref.index];
		struct aml_obj *v = aml_integer(b);
		return v ? v : no_memory(in);
	}
	case REF_SLOT:
		// Reads what the slot holds now, so a store made after the reference was taken is seen.
		if (!*r->ref.slot) {
			fail(in, AE_AML_UNINITIALIZED);
			return nullptr;
		}
		return aml_get(*r->ref.slot);
	}
	return nullptr;
}

u64 hex_digits(const char *s, u32 len)
{
	// Stops at the first character that is not a hex digit: "1Fzz" gives 0x1f and an empty string
	// 0. Past sixteen digits the top ones are shifted out. Skipping a "0x" is left to the caller,
	// as conversion() does.
	u64 v = 0;
	for (u32 i = 0; i < len; i++) {
		char c = s[i];
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		if (d < 0)
			break;
		v = v << 4 | (u64)d;
	}
	return v;
}

bool to_integer(interp &in, struct aml_obj *o, u64 *v)
{
	// Leaves o with the caller and writes v only on success. Strings are read as hex, so "10" is
	// 16.
	if (!o) {
		fail(in, AE_AML_OPERAND_TYPE);
		return false;
	}
	switch (o->type) {
	case ACPI_TYPE_INTEGER: *v = o->integer; return true;
	case ACPI_TYPE_STRING: *v = hex_digits(o->str.ptr, o->str.len) & int_mask(); return true;
	case ACPI_TYPE_BUFFER: {
		u64 x = 0;
		// Low byte first, and no more bytes than an integer holds: 01 02 gives 0x0201, and an
		// empty buffer gives 0.
		for (u32 i = 0; i < o->buf.len && i < int_bytes(); i++)
			x |= (u64)o->buf.ptr[i] << (8 * i);
		*v = x;
		return true;
	}
	default: fail(in, AE_AML_OPERAND_TYPE); return false;
	}
}

// Evaluates a term that must give a value.
struct aml_obj *operand(interp &in)
{
	if (!ok(in))
		return nullptr;
	struct aml_obj *v = term(in);
	// A null from term() with no error is normal for a statement such as Notify, but an operator
	// cannot work on it, so here it becomes an error. The caller owns what is returned.
	if (!v && ok(in))
		fail(in, AE_AML_OPERAND_TYPE);
	// A reference to a field reads the field.
	return v;
}

bool int_operand(interp &in, u64 *v)
{
	struct aml_obj *o = operand(in);
	if (!o)
		return false;
	// The object is put whether or not it converted. On false the status is already set, so
	// callers just return.
	bool r = to_integer(in, o, v);
	aml_put(o);
	return r;
}

// Where a result goes.
enum target_kind { T_NONE, T_LOCAL, T_ARG, T_NODE, T_REF, T_DEBUG };
// A parsed destination, not yet read or written. T_REF owns its ref and needs drop(); the other
// kinds hold nothing. T_NONE is a destination left out, where a stored value is simply discarded.
struct target {
	target_kind kind;
	u32 index;
	struct acpi_ns_node *node;
	struct aml_obj *ref;
};

struct aml_obj **slot_of(interp &in, const target &t)
{
	// Slots exist only inside a method. Any kind but T_LOCAL is taken for an argument, so callers
	// test the kind first. The address is part of the frame and lasts as long as the method runs.
	if (!in.f) {
		fail(in, AE_AML_OPERAND_TYPE);
		return nullptr;
	}
	return t.kind == T_LOCAL ? &in.f->locals[t.index] : &in.f->args[t.index];
}

target super_name(interp &in, bool optional_missing = false)
{
	// Reads where something is to go without reading its value. term() would give the contents of
	// a local or a name, and the place itself would be lost.
	target t = {};
	if (!need(in, 1))
		return t;
	u8 op = *in.p;
	if (op == 0) {
		in.p++;
		return t;
	}
	if (op >= 0x60 && op <= 0x67) {
		in.p++;
		t.kind = T_LOCAL;
		// Opcode 0x63 is local 3. Arguments work the same way from 0x68, so 0x6a is argument 2.
		t.index = op - 0x60;
		return t;
	}
	if (op >= 0x68 && op <= 0x6e) {
		in.p++;
		t.kind = T_ARG;
		t.index = op - 0x68;
		return t;
	}
	if (op == 0x5b && in.p + 1 < in.end && in.p[1] == 0x31) {
		in.p += 2;
		t.kind = T_DEBUG;
		return t;
	}
	if (name_start(op)) {
		name_ref n = name_string(in);
		if (!ok(in))
			return t;
		t.node = resolve(in, n);
		if (!t.node) {
			// CondRefOf asks whether a name exists, so for it a missing one leaves T_NONE with no
			// error.
			if (!optional_missing)
				fail(in, AE_NOT_FOUND);
			return t;
		}
		t.kind = T_NODE;
		return t;
	}
	// Other terms, such as Index(), have to evaluate to a reference; a plain value is no place to
	// store to. The reference is kept for drop() to release.
	struct aml_obj *r = term(in);
	if (!r) {
		if (ok(in))
			fail(in, AE_AML_OPERAND_TYPE);
		return t;
	}
	if (r->type != ACPI_TYPE_LOCAL_REFERENCE) {
		aml_put(r);
		fail(in, AE_AML_OPERAND_TYPE);
		return t;
	}
	t.kind = T_REF;
	t.ref = r;
	return t;
}

void drop(target &t)
{
	if (t.kind == T_REF)
		aml_put(t.ref);
	// Clearing the kind makes a second drop() do nothing.
	t.kind = T_NONE;
}

struct aml_obj *copy_buffer_into(struct aml_obj *dst, struct aml_obj *src)
{
	// A named buffer keeps its length and identity: fields made over it see the store.
	const u8 *b;
	u8 tmp[8];
	u32 len;
	if (src->type == ACPI_TYPE_INTEGER) {
		// Low byte first. All eight bytes are laid out, but only the integer width, 4 or 8, is
		// copied.
		for (u32 i = 0; i < 8; i++)
			tmp[i] = (u8)(src->integer >> (8 * i));
		b = tmp;
		len = int_bytes();
	} else if (src->type == ACPI_TYPE_STRING) {
		b = (const u8 *)src->str.ptr;
		len = src->str.len;
	} else {
		b = src->buf.ptr;
		len = src->buf.len;
	}
	// A longer source is cut and a shorter one padded with zeros: AA BB stored in a four-byte
	// buffer leaves AA BB 00 00.
	u32 n = len < dst->buf.len ? len : dst->buf.len;
	// A buffer stored to itself makes source and destination the same bytes, which memmove()
	// allows and memcpy() does not.
	memmove(dst->buf.ptr, b, n);
	memset(dst->buf.ptr + n, 0, dst->buf.len - n);
	return dst;
}

void store_node(interp &in, struct acpi_ns_node *n, struct aml_obj *v)
{
	switch (n->type) {
	case ACPI_TYPE_FIELD_UNIT:
	case ACPI_TYPE_BUFFER_FIELD: {
		acpi_status s = aml_field_write(n->obj, v);
		if (s != AE_OK)
			fail(in, s);
		return;
	}
	case ACPI_TYPE_INTEGER: {
		u64 x;
		if (!to_integer(in, v, &x))
			return;
		// A named integer stays an integer: storing the string "1F" makes it 0x1f. A new object
		// replaces the old one instead of changing it, because node_value() may have handed the
		// old one to a local or a package.
		struct aml_obj *o = aml_integer(x & int_mask());
		if (!o) {
			no_memory(in);
			return;
		}
		aml_put(n->obj);
		n->obj = o;
		return;
	}
	case ACPI_TYPE_BUFFER:
		if (n->obj && (v->type == ACPI_TYPE_INTEGER || v->type == ACPI_TYPE_STRING || v->type == ACPI_TYPE_BUFFER)) {
			copy_buffer_into(n->obj, v);
			return;
		}
		[[fallthrough]];
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_ANY:
		// A slot reference points into a method's frame. Kept in the namespace, it would dangle
		// once that method returned.
		if (v->type == ACPI_TYPE_LOCAL_REFERENCE && v->ref.kind == REF_SLOT) {
			fail(in, AE_AML_OPERAND_TYPE);
			return;
		}
		// Dropping the old object first works even when it is v itself, because the caller still
		// holds its own reference to v.
		aml_put(n->obj);
		n->obj = aml_get(v);
		n->type = v->type == ACPI_TYPE_LOCAL_REFERENCE ? ACPI_TYPE_ANY : v->type;
		if (v->type == ACPI_TYPE_LOCAL_REFERENCE)
			n->type = ACPI_TYPE_LOCAL_REFERENCE;
		return;
	default:
		fail(in, AE_AML_OPERAND_TYPE);
	}
}

void store_ref(interp &in, struct aml_obj *r, struct aml_obj *v)
{
	switch (r->ref.kind) {
	case REF_NAME: store_node(in, r->ref.node, v); return;
	case REF_PKG_ELEM: {
		struct aml_obj **e = &r->ref.target->pkg.elems[r->ref.index];
		// A package can outlive the frame a slot belongs to, so slot references are refused here
		// as in store_node().
		if (v->type == ACPI_TYPE_LOCAL_REFERENCE && v->ref.kind == REF_SLOT) {
			fail(in, AE_AML_OPERAND_TYPE);
			return;
		}
		aml_put(*e);
		*e = aml_get(v);
		return;
	}
	case REF_BUF_BYTE: {
		u64 x;
		if (!to_integer(in, v, &x))
			return;
		struct aml_obj *t = r->ref.target;
		// Keeps the low eight bits: storing 0x1234 writes 0x34. The write is in place, so everyone
		// who shares the buffer or string sees it.
		if (t->type == ACPI_TYPE_BUFFER)
			t->buf.ptr[r->ref.index] = (u8)x;
		else
			t->str.ptr[r->ref.index] = (char)x;
		return;
	}
	case REF_SLOT:
		// Writes the local or argument the reference was made from, which may belong to a method
		// further up the call chain.
		aml_put(*r->ref.slot);
		*r->ref.slot = aml_get(v);
		return;
	default: fail(in, AE_AML_OPERAND_TYPE);
	}
}

void store(interp &in, target &t, struct aml_obj *v)
{
	// v is borrowed: a place that keeps it takes a reference of its own. After an error nothing is
	// written.
	if (!ok(in) || !v)
		return;
	switch (t.kind) {
	case T_NONE:
	case T_DEBUG: return;
	case T_LOCAL:
	case T_ARG: {
		struct aml_obj **s = slot_of(in, t);
		if (!s)
			return;
		// An argument holding a reference stores through it.
		if (t.kind == T_ARG && *s && (*s)->type == ACPI_TYPE_LOCAL_REFERENCE) {
			store_ref(in, *s, v);
			return;
		}
		// A local is overwritten even when it holds a reference; storing through the reference is
		// for arguments alone.
		aml_put(*s);
		*s = aml_get(v);
		return;
	}
	case T_NODE: store_node(in, t.node, v); return;
	case T_REF: store_ref(in, t.ref, v); return;
	}
}

struct aml_obj *read_target(interp &in, const target &t)
{
	switch (t.kind) {
	case T_LOCAL:
	case T_ARG: {
		struct aml_obj **s = slot_of(in, t);
		if (!s)
			return nullptr;
		if (!*s) {
			fail(in, AE_AML_UNINITIALIZED);
			return nullptr;
		}
		// The counterpart of store(): an argument that holds a reference reads through it, while a
		// local hands out the reference itself.
		if (t.kind == T_ARG && (*s)->type == ACPI_TYPE_LOCAL_REFERENCE)
			return deref(in, *s);
		return aml_get(*s);
	}
	case T_NODE: return node_value(in, t.node);
	case T_REF: return deref(in, t.ref);
	default: fail(in, AE_AML_OPERAND_TYPE); return nullptr;
	}
}

// Stores v into the target that follows in the code and hands v back.
struct aml_obj *result_to_target(interp &in, struct aml_obj *v)
{
	// Takes over v, giving it back on success and putting it on failure, so callers can return the
	// result directly. The target comes after the operands in the code, so they must have been
	// read already.
	target t = super_name(in);
	if (v)
		store(in, t, v);
	drop(t);
	if (!ok(in)) {
		aml_put(v);
		return nullptr;
	}
	return v;
}

struct aml_obj *int_result(interp &in, u64 v)
{
	// Arithmetic above is done in 64 bits and cut here: at 32 bits, 0xffffffff + 1 becomes 0 and 0
	// - 1 becomes 0xffffffff.
	struct aml_obj *o = aml_integer(v & int_mask());
	return o ? o : no_memory(in);
}

struct aml_obj *call_method(interp &in, struct acpi_ns_node *m, struct aml_obj **args, u32 argc);

// A name in a term: a method call, or the named object's value.
noinline struct aml_obj *name_term(interp &in)
{
	name_ref n = name_string(in);
	if (!ok(in))
		return nullptr;
	struct acpi_ns_node *node = resolve(in, n);
	if (!node) {
		fail(in, AE_NOT_FOUND);
		return nullptr;
	}
	if (node->type != ACPI_TYPE_METHOD)
		return node_value(in, node);
	struct aml_obj *args[7] = {};
	// The code does not say how many arguments a call carries; the method's declaration does. The
	// method must therefore be known before the call can be read at all. method_op() keeps three
	// bits of count, so seven slots are enough.
	u32 argc = node->obj ? node->obj->method.argc : 0;
	for (u32 i = 0; i < argc && ok(in); i++)
		args[i] = operand(in);
	struct aml_obj *r = ok(in) ? call_method(in, node, args, argc) : nullptr;
	// After a failed operand the remaining entries are still null from the initializer, so the
	// whole range can be put.
	for (u32 i = 0; i < argc; i++)
		aml_put(args[i]);
	return r;
}

noinline struct aml_obj *string_term(interp &in)
{
	const u8 *s = in.p;
	while (in.p < in.end && *in.p)
		in.p++;
	// The scan stops at the terminator or at the end of the block. In the second case no byte is
	// left, and this turns it into a truncation error.
	if (!need(in, 1))
		return nullptr;
	u32 len = (u32)(in.p - s);
	in.p++;
	struct aml_obj *o = aml_string((const char *)s, len);
	return o ? o : no_memory(in);
}

// Limits for the declared size of a buffer, 1 MiB, and the declared count of a package. Both can
// be computed operands, so without a limit one term could ask for any amount.
#define AML_MAX_BUFFER (1u << 20)
#define AML_MAX_PACKAGE 65536u

noinline struct aml_obj *buffer_term(interp &in)
{
	const u8 *end = pkg_end(in);
	u64 size;
	if (!ok(in) || !int_operand(in, &size))
		return nullptr;
	// The size was read against the enclosing end and may have run past this package. Left
	// unchecked, the subtraction below would wrap to a huge length.
	if (in.p > end) {
		fail(in, AE_AML_TRUNCATED);
		return nullptr;
	}
	u32 init = (u32)(end - in.p);
	if (size > AML_MAX_BUFFER) {
		fail(in, AE_AML_BUFFER_LIMIT);
		return nullptr;
	}
	// The larger of the two decides: size 8 with three initial bytes gives 8 bytes, size 2 with
	// five initial bytes gives 5.
	u32 len = size > init ? (u32)size : init;
	struct aml_obj *o = aml_buffer(nullptr, len);
	if (!o)
		return no_memory(in);
	memcpy(o->buf.ptr, in.p, init);
	in.p = end;
	return o;
}

noinline struct aml_obj *package_term(interp &in, bool var)
{
	const u8 *end = pkg_end(in);
	u64 count;
	if (!ok(in))
		return nullptr;
	// A variable package computes its count as an operand; a plain one holds it in a single byte,
	// so at most 255.
	if (var) {
		if (!int_operand(in, &count))
			return nullptr;
	} else {
		count = byte(in);
	}
	if (!ok(in))
		return nullptr;
	if (count > AML_MAX_PACKAGE) {
		fail(in, AE_AML_PACKAGE_LIMIT);
		return nullptr;
	}
	struct aml_obj *pkg = aml_package((u32)count);
	if (!pkg)
		return no_memory(in);
	const u8 *saved_end = in.end;
	// Narrowed so that an element cannot read into the code after the package. It is restored
	// below before the status is looked at, on success and failure alike.
	in.end = end;
	for (u32 i = 0; in.p < end && ok(in); i++) {
		struct aml_obj *e;
		if (name_start(*in.p)) {
			// Names in packages are references, found now or when used.
			name_ref n = name_string(in);
			if (!ok(in))
				break;
			struct acpi_ns_node *node = resolve(in, n);
			if (node) {
				e = make_ref(in, REF_NAME, node, nullptr, 0);
			} else {
				struct aml_obj *s = aml_string((const char *)n.p, n.len);
				// The name's bytes and the current scope are kept, so that deref() can repeat the
				// lookup later. make_ref() takes over s.
				e = s ? make_ref(in, REF_UNRESOLVED, in.scope, s, 0) : no_memory(in);
			}
		} else {
			e = operand(in);
		}
		if (!e)
			break;
		if (i >= count) {
			// More elements than the count: the extra ones are dropped.
			aml_put(e);
			continue;
		}
		pkg->pkg.elems[i] = e;
	}
	in.end = saved_end;
	if (!ok(in)) {
		aml_put(pkg);
		return nullptr;
	}
	in.p = end;
	return pkg;
}

// Binary integer operators: two operands, a target.
noinline struct aml_obj *binary_int(interp &in, u8 op)
{
	u64 a, b;
	if (!int_operand(in, &a) || !int_operand(in, &b))
		return nullptr;
	u64 r = 0;
	u32 w = acpi_gbl_integer_bit_width;
	switch (op) {
	case 0x72: r = a + b; break;
	case 0x74: r = a - b; break;
	case 0x77: r = a * b; break;
	// A C++ shift by 64 or more is undefined, and at 32-bit width a count of 32 must already give
	// 0. So 1 shifted left by 31 keeps its bit and by 32 gives 0.
	case 0x79: r = b >= w ? 0 : a << b; break;
	case 0x7a: r = b >= w ? 0 : a >> b; break;
	case 0x7b: r = a & b; break;
	case 0x7c: r = ~(a & b); break;
	case 0x7d: r = a | b; break;
	case 0x7e: r = ~(a | b); break;
	case 0x7f: r = a ^ b; break;
	case 0x85:
		// Division by zero would trap the processor, so it ends the evaluation with an error
		// instead.
		if (!b) {
			fail(in, AE_AML_DIVIDE_BY_ZERO);
			return nullptr;
		}
		r = a % b;
		break;
	}
	return result_to_target(in, int_result(in, r));
}

noinline struct aml_obj *divide(interp &in)
{
	u64 a, b;
	if (!int_operand(in, &a) || !int_operand(in, &b))
		return nullptr;
	if (!b) {
		fail(in, AE_AML_DIVIDE_BY_ZERO);
		return nullptr;
	}
	// The remainder's target comes first in the code, so it is stored first. For 17 / 5, 2 goes to
	// the first target, then 3 to the second, and 3 is the value of the term.
	struct aml_obj *rem = int_result(in, a % b);
	aml_put(result_to_target(in, rem));
	return result_to_target(in, int_result(in, a / b));
}

// Compares by the first operand's type; strings and buffers byte by byte.
int compare(interp &in, struct aml_obj *a, struct aml_obj *b)
{
	if (a->type == ACPI_TYPE_INTEGER) {
		u64 x = a->integer, y;
		// The second operand is converted to the first one's type: integer 16 equals the string
		// "10", which is read as hex. A failed conversion also returns 0, so callers must check
		// ok() before trusting an equal result.
		if (!to_integer(in, b, &y))
			return 0;
		return x < y ? -1 : x > y;
	}
	const u8 *pa, *pb;
	u32 la, lb;
	// One scratch buffer is enough: the first operand is not an integer on this path, so at most
	// the second one needs it.
	u8 tmp[8];
	auto bytes = [&](struct aml_obj *o, const u8 **p, u32 *l) {
		if (o->type == ACPI_TYPE_STRING) {
			*p = (const u8 *)o->str.ptr;
			*l = o->str.len;
		} else if (o->type == ACPI_TYPE_BUFFER) {
			*p = o->buf.ptr;
			*l = o->buf.len;
		} else if (o->type == ACPI_TYPE_INTEGER) {
			for (int i = 0; i < 8; i++)
				tmp[i] = (u8)(o->integer >> (8 * i));
			*p = tmp;
			*l = int_bytes();
		} else {
			fail(in, AE_AML_OPERAND_TYPE);
			return false;
		}
		return true;
	};
	if (!bytes(a, &pa, &la) || !bytes(b, &pb, &lb))
		return 0;
	u32 n = la < lb ? la : lb;
	int c = memcmp(pa, pb, n);
	if (c)
		return c < 0 ? -1 : 1;
	// With equal bytes up to the shorter length, the shorter one is less: "AB" comes before "ABC".
	return la < lb ? -1 : la > lb;
}

noinline struct aml_obj *logical(interp &in, u8 op)
{
	// True is all ones, not 1, so that bitwise operators work on it too.
	u64 ones = int_mask();
	if (op == 0x92) {
		if (in.p < in.end && (*in.p == 0x93 || *in.p == 0x94 || *in.p == 0x95)) {
			// LNotEqual, LLessEqual, LGreaterEqual: the inverse of the next.
			u8 inner = *in.p++;
			struct aml_obj *a = operand(in);
			struct aml_obj *b = a ? operand(in) : nullptr;
			int c = b ? compare(in, a, b) : 0;
			aml_put(a);
			aml_put(b);
			if (!ok(in))
				return nullptr;
			// 0x93 tests equal, 0x94 greater and 0x95 less, and the answer is then turned round.
			// For 92 95 with 5 and 5, "less" is false, so greater-or-equal gives ones.
			bool t = inner == 0x93 ? c == 0 : inner == 0x94 ? c > 0 : c < 0;
			return int_result(in, t ? 0 : ones);
		}
		u64 v;
		if (!int_operand(in, &v))
			return nullptr;
		return int_result(in, v ? 0 : ones);
	}
	if (op == 0x90 || op == 0x91) {
		u64 a, b;
		// Both operands are evaluated even when the first settles the answer, because the position
		// has to move past the second one.
		if (!int_operand(in, &a) || !int_operand(in, &b))
			return nullptr;
		bool t = op == 0x90 ? (a && b) : (a || b);
		return int_result(in, t ? ones : 0);
	}
	struct aml_obj *a = operand(in);
	struct aml_obj *b = a ? operand(in) : nullptr;
	int c = b ? compare(in, a, b) : 0;
	aml_put(a);
	aml_put(b);
	if (!ok(in))
		return nullptr;
	bool t = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
	return int_result(in, t ? ones : 0);
}

noinline struct aml_obj *unary_int(interp &in, u8 op)
{
	u64 v;
	if (!int_operand(in, &v))
		return nullptr;
	u64 r = 0;
	switch (op) {
	case 0x80: r = ~v; break;
	// The highest set bit, counted from 1: 0x10 has 59 leading zeros, and 64 - 59 = 5. The
	// builtins are undefined for 0, so 0 is answered separately here and in the next case.
	case 0x81: r = v ? 64 - (u64)__builtin_clzll(v) : 0; break;
	// The lowest set bit, counted from 1: 0x18 has three trailing zeros and gives 4.
	case 0x82: r = v ? (u64)__builtin_ctzll(v) + 1 : 0; break;
	case 0x28: { // FromBCD
		// Each hex digit counts as a decimal one, the lowest first: 0x25 gives 5 + 2 * 10 = 25.
		u64 m = 1;
		for (; v; v >>= 4, m *= 10)
			r += (v & 0xf) * m;
		break;
	}
	case 0x29: { // ToBCD
		// The reverse: 25 gives 5, then 2 << 4, so 0x25. Sixteen digits fill the result, and the
		// loop stops there before the shift reaches 64.
		for (int sh = 0; v && sh < 64; v /= 10, sh += 4)
			r |= (v % 10) << sh;
		break;
	}
	}
	return result_to_target(in, int_result(in, r));
}

noinline struct aml_obj *inc_dec(interp &in, bool inc)
{
	// The target is parsed once and then used for both the read and the write, so a term inside
	// it, such as an Index() with a method call, runs once.
	target t = super_name(in);
	struct aml_obj *v = ok(in) ? read_target(in, t) : nullptr;
	u64 x = 0;
	struct aml_obj *r = nullptr;
	if (v && to_integer(in, v, &x))
		r = int_result(in, inc ? x + 1 : x - 1);
	aml_put(v);
	if (r)
		store(in, t, r);
	drop(t);
	if (!ok(in)) {
		aml_put(r);
		return nullptr;
	}
	return r;
}

// The bytes of a value as Concatenate and the conversions see them.
struct aml_obj *to_buffer_obj(interp &in, struct aml_obj *o)
{
	switch (o->type) {
	// A buffer is shared, not copied, so callers must treat the result as read-only.
	case ACPI_TYPE_BUFFER: return aml_get(o);
	case ACPI_TYPE_INTEGER: {
		struct aml_obj *b = aml_buffer(nullptr, int_bytes());
		if (!b)
			return no_memory(in);
		for (u32 i = 0; i < int_bytes(); i++)
			b->buf.ptr[i] = (u8)(o->integer >> (8 * i));
		return b;
	}
	case ACPI_TYPE_STRING: {
		// A string's terminator is part of its bytes: "AB" becomes 41 42 00.
		struct aml_obj *b = aml_buffer((const u8 *)o->str.ptr, o->str.len + 1);
		return b ? b : no_memory(in);
	}
	default: fail(in, AE_AML_OPERAND_TYPE); return nullptr;
	}
}

struct aml_obj *to_hex_string(interp &in, struct aml_obj *o, bool explicit_form)
{
	char buf[20];
	if (o->type == ACPI_TYPE_STRING)
		return aml_get(o);
	if (o->type == ACPI_TYPE_INTEGER) {
		// Padded to the full width, so 255 gives "000000FF" at 32 bits. Sixteen digits and the
		// terminator fit the 20 bytes.
		int n = snprintf(buf, sizeof(buf), acpi_gbl_integer_bit_width == 32 ? "%08llX" : "%016llX",
				 (unsigned long long)o->integer);
		struct aml_obj *s = aml_string(buf, (u32)n);
		return s ? s : no_memory(in);
	}
	if (o->type != ACPI_TYPE_BUFFER) {
		fail(in, AE_AML_OPERAND_TYPE);
		return nullptr;
	}
	// "0xAB,0xCD" for ToHexString, "AB CD" when a buffer is joined to a string.
	u32 per = explicit_form ? 5 : 3;
	// Each byte takes its digits and a separator, and the last one has no separator: two bytes
	// make 2 * 5 - 1 = 9 characters, "0xAB,0xCD". An empty buffer is tested for because 0 - 1
	// would wrap.
	u32 len = o->buf.len ? o->buf.len * per - 1 : 0;
	struct aml_obj *s = aml_string(nullptr, len);
	if (!s)
		return no_memory(in);
	char *p = s->str.ptr;
	for (u32 i = 0; i < o->buf.len; i++) {
		// The size given includes the terminator, which lands on the first character of the next
		// piece and is overwritten by it.
		if (explicit_form)
			snprintf(p, 6, i + 1 < o->buf.len ? "0x%02X," : "0x%02X", o->buf.ptr[i]);
		else
			snprintf(p, 4, i + 1 < o->buf.len ? "%02X " : "%02X", o->buf.ptr[i]);
		p += per;
	}
	s->str.ptr[len] = 0;
	return s;
}

noinline struct aml_obj *concatenate(interp &in, bool resources)
{
	struct aml_obj *a = operand(in);
	struct aml_obj *b = a ? operand(in) : nullptr;
	struct aml_obj *r = nullptr;
	if (!b) {
		aml_put(a);
		return nullptr;
	}
	// The first operand decides the form. A string is joined as text; anything else is joined as
	// bytes, so integers 1 and 2 at 32 bits make the eight bytes 01 00 00 00 02 00 00 00.
	if (resources || a->type != ACPI_TYPE_STRING) {
		struct aml_obj *ba = resources ? aml_get(a) : to_buffer_obj(in, a);
		struct aml_obj *bb = ba ? to_buffer_obj(in, b) : nullptr;
		if (bb && resources && (ba->type != ACPI_TYPE_BUFFER || bb->type != ACPI_TYPE_BUFFER))
			fail(in, AE_AML_OPERAND_TYPE);
		if (bb && ok(in)) {
			// Resource templates lose their end tags; the result gets one of its own.
			u32 la = ba->buf.len, lb = bb->buf.len;
			if (resources) {
				// An end tag takes two bytes, and anything shorter counts as empty. Two 20-byte
				// templates give 18 + 18 + 2 = 38 bytes.
				la = la >= 2 ? la - 2 : 0;
				lb = lb >= 2 ? lb - 2 : 0;
			}
			r = aml_buffer(nullptr, la + lb + (resources ? 2 : 0));
			if (r) {
				memcpy(r->buf.ptr, ba->buf.ptr, la);
				memcpy(r->buf.ptr + la, bb->buf.ptr, lb);
				if (resources)
					r->buf.ptr[la + lb] = 0x79;
			} else {
				no_memory(in);
			}
		}
		aml_put(ba);
		aml_put(bb);
	} else {
		// The second operand takes its hex form, so "X" joined with 255 gives "X000000FF" at
		// 32-bit width.
		struct aml_obj *sb = to_hex_string(in, b, false);
		if (sb) {
			r = aml_string(nullptr, a->str.len + sb->str.len);
			if (r) {
				memcpy(r->str.ptr, a->str.ptr, a->str.len);
				memcpy(r->str.ptr + a->str.len, sb->str.ptr, sb->str.len);
			} else {
				no_memory(in);
			}
			aml_put(sb);
		}
	}
	aml_put(a);
	aml_put(b);
	if (!r)
		return nullptr;
	return result_to_target(in, r);
}

noinline struct aml_obj *conversion(interp &in, u8 op)
{
	struct aml_obj *a = operand(in);
	if (!a)
		return nullptr;
	struct aml_obj *r = nullptr;
	switch (op) {
	case 0x96: r = to_buffer_obj(in, a); break;
	case 0x98: r = to_hex_string(in, a, true); break;
	case 0x97: { // ToDecimalString
		if (a->type == ACPI_TYPE_STRING) {
			r = aml_get(a);
			break;
		}
		u64 v;
		if (!to_integer(in, a, &v))
			break;
		char buf[24];
		int n = snprintf(buf, sizeof(buf), "%llu", (unsigned long long)v);
		r = aml_string(buf, (u32)n);
		if (!r)
			no_memory(in);
		break;
	}
	case 0x99: { // ToInteger: strings in decimal unless "0x"
		u64 v = 0;
		if (a->type == ACPI_TYPE_STRING) {
			const char *s = a->str.ptr;
			// "0x1F" gives 31 and "12ab" gives 12, as reading stops at the first character that
			// does not fit. to_integer() is not used for strings here because it reads every
			// string as hex.
			if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
				v = hex_digits(s + 2, a->str.len - 2);
			else
				for (u32 i = 0; i < a->str.len && s[i] >= '0' && s[i] <= '9'; i++)
					v = v * 10 + (u64)(s[i] - '0');
		} else if (!to_integer(in, a, &v)) {
			break;
		}
		r = int_result(in, v);
		break;
	}
	}
	aml_put(a);
	if (!r)
		return nullptr;
	return result_to_target(in, r);
}

noinline struct aml_obj *to_string_op(interp &in)
{
	struct aml_obj *a = operand(in);
	u64 max = 0;
	if (!a || !int_operand(in, &max)) {
		aml_put(a);
		return nullptr;
	}
	struct aml_obj *b = to_buffer_obj(in, a);
	aml_put(a);
	if (!b)
		return nullptr;
	u32 n = 0;
	// Ends at the buffer's length, at a zero byte or at max, whichever comes first: 41 42 00 43
	// gives "AB" even with max at all ones.
	while (n < b->buf.len && b->buf.ptr[n] && n < max)
		n++;
	struct aml_obj *r = aml_string((const char *)b->buf.ptr, n);
	aml_put(b);
	if (!r)
		return no_memory(in);
	return result_to_target(in, r);
}

noinline struct aml_obj *mid(interp &in)
{
	struct aml_obj *a = operand(in);
	u64 idx = 0, len = 0;
	if (!a || !int_operand(in, &idx) || !int_operand(in, &len)) {
		aml_put(a);
		return nullptr;
	}
	struct aml_obj *r = nullptr;
	if (a->type == ACPI_TYPE_STRING || a->type == ACPI_TYPE_BUFFER) {
		u32 total = a->type == ACPI_TYPE_STRING ? a->str.len : a->buf.len;
		const u8 *src = a->type == ACPI_TYPE_STRING ? (const u8 *)a->str.ptr : a->buf.ptr;
		// The start is held to the total first, so total - start cannot go below 0, and the length
		// is compared, not added, so a huge one cannot overflow. "ABCDE" from 3 for 9 gives "DE";
		// from 7 it gives an empty string.
		u64 start = idx < total ? idx : total;
		u64 n = len < total - start ? len : total - start;
		r = a->type == ACPI_TYPE_STRING ? aml_string((const char *)src + start, (u32)n)
						: aml_buffer(src + start, (u32)n);
		if (!r)
			no_memory(in);
	} else {
		fail(in, AE_AML_OPERAND_TYPE);
	}
	aml_put(a);
	if (!r)
		return nullptr;
	return result_to_target(in, r);
}

noinline struct aml_obj *index_op(interp &in)
{
	struct aml_obj *src = operand(in);
	u64 idx = 0;
	if (!src || !int_operand(in, &idx)) {
		aml_put(src);
		return nullptr;
	}
	u32 size = src->type == ACPI_TYPE_PACKAGE ? src->pkg.count
		   : src->type == ACPI_TYPE_BUFFER ? src->buf.len
		   : src->type == ACPI_TYPE_STRING ? src->str.len
						   : 0;
	if (src->type != ACPI_TYPE_PACKAGE && src->type != ACPI_TYPE_BUFFER && src->type != ACPI_TYPE_STRING) {
		aml_put(src);
		fail(in, AE_AML_OPERAND_TYPE);
		return nullptr;
	}
	// The only range check an Index() reference gets: deref() and store_ref() use the index later
	// without looking again. For a size of 4, indexes 0 to 3 pass.
	if (idx >= size) {
		aml_put(src);
		fail(in, src->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT : AE_AML_BUFFER_LIMIT);
		return nullptr;
	}
	// The reference takes over src and keeps the container alive for as long as it exists, even if
	// the name it came from is given something else.
	struct aml_obj *r =
		make_ref(in, src->type == ACPI_TYPE_PACKAGE ? REF_PKG_ELEM : REF_BUF_BYTE, nullptr, src, (u32)idx);
	if (!r)
		return nullptr;
	return result_to_target(in, r);
}

bool match_one(interp &in, u8 op, struct aml_obj *e, u64 v)
{
	// Code 0 accepts anything, even an empty element. The other codes compare integers, and an
	// element of another type does not match.
	if (op == 0)
		return true;
	u64 x;
	if (!e || e->type != ACPI_TYPE_INTEGER)
		return false;
	x = e->integer;
	switch (op) {
	case 1: return x == v;
	case 2: return x <= v;
	case 3: return x < v;
	case 4: return x >= v;
	case 5: return x > v;
	default: fail(in, AE_AML_OPERAND_TYPE); return false;
	}
}

noinline struct aml_obj *match(interp &in)
{
	struct aml_obj *pkg = operand(in);
	if (!pkg)
		return nullptr;
	u8 op1 = byte(in);
	u64 v1 = 0, v2 = 0, start = 0;
	u8 op2 = 0;
	// The chain follows the order in the code: first value, second comparison byte, second value,
	// start index. It stops at the first one that fails.
	bool good = int_operand(in, &v1) && ((op2 = byte(in)), ok(in)) && int_operand(in, &v2) &&
		    int_operand(in, &start);
	if (good && pkg->type != ACPI_TYPE_PACKAGE)
		fail(in, AE_AML_OPERAND_TYPE);
	// All ones means nothing matched, which is also the answer when start is at or beyond the
	// package's count.
	u64 found = int_mask();
	if (good && ok(in)) {
		for (u64 i = start; i < pkg->pkg.count && ok(in); i++) {
			struct aml_obj *e = pkg->pkg.elems[i];
			if (match_one(in, op1, e, v1) && match_one(in, op2, e, v2)) {
				found = i;
				break;
			}
		}
	}
	aml_put(pkg);
	return ok(in) ? int_result(in, found) : nullptr;
}

noinline struct aml_obj *create_field(interp &in, u8 op)
{
	struct aml_obj *src = operand(in);
	u64 index = 0, bits = 0;
	if (!src || !int_operand(in, &index)) {
		aml_put(src);
		return nullptr;
	}
	// The index counts bits for the single-bit and general forms and bytes for the rest: index 3
	// with 0x8b gives offset 24 and length 16.
	u64 bit_off = index, bit_len;
	switch (op) {
	case 0x8a: bit_off = index * 8, bit_len = 32; break;
	case 0x8b: bit_off = index * 8, bit_len = 16; break;
	case 0x8c: bit_off = index * 8, bit_len = 8; break;
	case 0x8d: bit_len = 1; break;
	case 0x8f: bit_off = index * 8, bit_len = 64; break;
	default:
		if (!int_operand(in, &bits)) {
			aml_put(src);
			return nullptr;
		}
		bit_len = bits;
	}
	name_ref n = name_string(in);
	if (ok(in) && src->type != ACPI_TYPE_BUFFER)
		fail(in, AE_AML_OPERAND_TYPE);
	// The field has to lie inside the buffer: in four bytes, 32 bits, offset 24 with length 16
	// would end at 40 and is refused. An error here also makes declare() return null, so no node
	// appears.
	if (ok(in) && (!bit_len || bit_off + bit_len > (u64)src->buf.len * 8))
		fail(in, AE_AML_BUFFER_LIMIT);
	struct acpi_ns_node *node = declare(in, n, ACPI_TYPE_BUFFER_FIELD);
	if (!node) {
		aml_put(src);
		return nullptr;
	}
	struct aml_obj *f = aml_alloc(ACPI_TYPE_BUFFER_FIELD);
	if (!f) {
		aml_put(src);
		return no_memory(in);
	}
	// The reference from operand() passes to the field. It shares the buffer with the name it came
	// from, so each sees the other's writes.
	f->bfield.target = src;
	f->bfield.bit_offset = (u32)bit_off;
	f->bfield.bit_length = (u32)bit_len;
	node->obj = f;
	return nullptr;
}

noinline struct aml_obj *ref_of(interp &in, bool cond)
{
	target t = super_name(in, cond);
	if (!ok(in))
		return nullptr;
	struct aml_obj *r = nullptr;
	bool found = t.kind != T_NONE;
	if (t.kind == T_NODE)
		r = make_ref(in, REF_NAME, t.node, nullptr, 0);
	else if (t.kind == T_REF)
		r = aml_get(t.ref);
	else if (t.kind == T_LOCAL || t.kind == T_ARG) {
		struct aml_obj **s = slot_of(in, t);
		// An argument that already holds a reference passes that one on, so a reference does not
		// point at another reference's slot.
		if (s && t.kind == T_ARG && *s && (*s)->type == ACPI_TYPE_LOCAL_REFERENCE)
			r = aml_get(*s);
		else if (s && (r = make_ref(in, REF_SLOT, nullptr, nullptr, 0)))
			r->ref.slot = s;
	} else if (!cond) {
		fail(in, AE_AML_OPERAND_TYPE);
	}
	drop(t);
	if (!ok(in)) {
		aml_put(r);
		return nullptr;
	}
	if (!cond)
		return r;
	if (found && r)
		aml_put(result_to_target(in, r));
	else {
		// The target still stands in the code when the name was not found. It has to be read to
		// get past it, and nothing is stored.
		target skip = super_name(in);
		drop(skip);
		aml_put(r);
	}
	return ok(in) ? int_result(in, found ? int_mask() : 0) : nullptr;
}

noinline struct aml_obj *deref_of(interp &in)
{
	struct aml_obj *r = operand(in);
	if (!r)
		return nullptr;
	struct aml_obj *v = nullptr;
	if (r->type == ACPI_TYPE_LOCAL_REFERENCE) {
		v = deref(in, r);
	} else if (r->type == ACPI_TYPE_STRING) {
		// A string is taken as a name and looked up from the current scope.
		struct acpi_ns_node *n = follow_alias(ns_lookup(in.scope, r->str.ptr, true));
		if (n)
			v = node_value(in, n);
		else
			fail(in, AE_NOT_FOUND);
	} else {
		fail(in, AE_AML_OPERAND_TYPE);
	}
	aml_put(r);
	return v;
}

u8 obj_type(struct aml_obj *o) { return o ? o->type : ACPI_TYPE_ANY; }

noinline struct aml_obj *size_or_type(interp &in, bool size)
{
	target t = super_name(in);
	if (!ok(in))
		return nullptr;
	struct aml_obj *v = nullptr;
	u64 r = 0;
	// The node's own object is enough to learn a type, so ObjectType does not touch the hardware
	// behind a field. The size of a region field shows only in its value, so that one is read.
	if (t.kind == T_NODE && (!size || t.node->type != ACPI_TYPE_FIELD_UNIT))
		v = t.node->obj ? aml_get(t.node->obj) : nullptr;
	else
		v = read_target(in, t);
	if (!size) {
		r = t.kind == T_NODE ? t.node->type : obj_type(v);
		// A reference to a named object reports the type of that object, not that of the
		// reference.
		if (v && v->type == ACPI_TYPE_LOCAL_REFERENCE)
			r = v->ref.kind == REF_NAME ? v->ref.node->type : ACPI_TYPE_LOCAL_REFERENCE;
	} else if (v && v->type == ACPI_TYPE_STRING)
		r = v->str.len;
	else if (v && v->type == ACPI_TYPE_BUFFER)
		r = v->buf.len;
	else if (v && v->type == ACPI_TYPE_PACKAGE)
		r = v->pkg.count;
	else if (ok(in))
		fail(in, AE_AML_OPERAND_TYPE);
	aml_put(v);
	drop(t);
	return ok(in) ? int_result(in, r) : nullptr;
}

noinline struct aml_obj *notify(interp &in)
{
	target t = super_name(in);
	u64 v = 0;
	if (ok(in) && int_operand(in, &v)) {
		// A notification needs a node, given by name or through a reference to one. A local or
		// argument used directly does not count.
		struct acpi_ns_node *n = t.kind == T_NODE ? t.node
					 : t.kind == T_REF && t.ref->ref.kind == REF_NAME ? t.ref->ref.node
											  : nullptr;
		if (!n || (n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
			   n->type != ACPI_TYPE_THERMAL && n->type != ACPI_TYPE_POWER))
			fail(in, AE_AML_OPERAND_TYPE);
		else
			dispatch_notify(n, (u32)v);
	}
	drop(t);
	return nullptr;
}

// The parts that open a scope of their own: Scope, Device, Processor, ...
void scoped_body(interp &in, struct acpi_ns_node *node, const u8 *end)
{
	// Put back even when the body fails, so the enclosing code never goes on in the inner scope.
	struct acpi_ns_node *saved = in.scope;
	in.scope = node;
	term_list(in, end);
	in.scope = saved;
}

noinline struct aml_obj *scope_op(interp &in)
{
	const u8 *end = pkg_end(in);
	name_ref n = name_string(in);
	if (!ok(in))
		return nullptr;
	// Scope opens a node that must exist already and adds none of its own, unlike the ones handled
	// by named_scope().
	struct acpi_ns_node *node = resolve(in, n);
	if (!node) {
		// Scope of a name no table declared: its body has nowhere to go.
		fail(in, AE_NOT_FOUND);
		return nullptr;
	}
	scoped_body(in, node, end);
	in.p = end;
	return nullptr;
}

noinline struct aml_obj *named_scope(interp &in, u8 ext)
{
	const u8 *end = pkg_end(in);
	name_ref n = name_string(in);
	if (!ok(in))
		return nullptr;
	u8 type = ext == 0x82 ? ACPI_TYPE_DEVICE : ext == 0x83 ? ACPI_TYPE_PROCESSOR : ext == 0x84 ? ACPI_TYPE_POWER
														  : ACPI_TYPE_THERMAL;
	struct aml_obj *o = nullptr;
	// Processors and power resources have fixed fields between the name and the body. They are
	// read before anything is declared, so a truncated header leaves no node behind.
	if (ext == 0x83) {
		u8 id = byte(in);
		u32 pblk = (u32)le(in, 4);
		u8 plen = byte(in);
		if (ok(in) && (o = aml_alloc(ACPI_TYPE_PROCESSOR))) {
			o->processor.proc_id = id;
			o->processor.pblk = pblk;
			o->processor.pblk_len = plen;
		}
	} else if (ext == 0x84) {
		u8 level = byte(in);
		u16 order = (u16)le(in, 2);
		if (ok(in) && (o = aml_alloc(ACPI_TYPE_POWER))) {
			o->power.level = level;
			o->power.order = order;
		}
	}
	if (!ok(in))
		return nullptr;
	if ((ext == 0x83 || ext == 0x84) && !o)
		return no_memory(in);
	if (in.p > end) {
		aml_put(o);
		fail(in, AE_AML_TRUNCATED);
		return nullptr;
	}
	struct acpi_ns_node *node = declare(in, n, type);
	if (!node) {
		aml_put(o);
		return nullptr;
	}
	// The object is attached before the body runs, so terms inside it find the node complete.
	// Devices and thermal zones carry no object.
	node->obj = o;
	scoped_body(in, node, end);
	in.p = end;
	return nullptr;
}

noinline struct aml_obj *method_op(interp &in)
{
	const u8 *end = pkg_end(in);
	name_ref n = name_string(in);
	u8 flags = byte(in);
	if (!ok(in))
		return nullptr;
	if (in.p > end) {
		fail(in, AE_AML_TRUNCATED);
		return nullptr;
	}
	struct aml_obj *m = aml_alloc(ACPI_TYPE_METHOD);
	if (!m)
		return no_memory(in);
	struct acpi_ns_node *node = declare(in, n, ACPI_TYPE_METHOD);
	if (!node) {
		aml_put(m);
		in.p = end;
		return nullptr;
	}
	// The body is only marked out here and not parsed; it runs from these same bytes on each call,
	// so the table's memory must stay in place as long as the method does.
	m->method.code = in.p;
	m->method.len = (u32)(end - in.p);
	// Flags 0x0b mean three arguments, from the low three bits, and serialized, from bit 3.
	m->method.argc = flags & 7;
	m->method.serialized = (flags >> 3) & 1;
	m->method.node = node;
	m->method.table = in.table;
	memcpy(m->method.sig, in.sig, 4);
	node->obj = m;
	in.p = end;
	return nullptr;
}

noinline struct aml_obj *name_op(interp &in)
{
	name_ref n = name_string(in);
	struct aml_obj *v = ok(in) ? operand(in) : nullptr;
	if (!v)
		return nullptr;
	// The value is evaluated first because its type becomes the node's type, and a value that
	// fails leaves no node. The node then takes over the reference.
	struct acpi_ns_node *node = declare(in, n, v->type);
	if (!node) {
		aml_put(v);
		return nullptr;
	}
	if (v->type == ACPI_TYPE_LOCAL_REFERENCE) {
		node->type = ACPI_TYPE_LOCAL_REFERENCE;
	}
	node->obj = v;
	return nullptr;
}

noinline struct aml_obj *alias_op(interp &in)
{
	name_ref src = name_string(in);
	name_ref al = name_string(in);
	if (!ok(in))
		return nullptr;
	// resolve() follows aliases itself, so an alias of an alias normally points straight at the
	// real object.
	struct acpi_ns_node *target_node = resolve(in, src);
	if (!target_node) {
		fail(in, AE_NOT_FOUND);
		return nullptr;
	}
	struct acpi_ns_node *node = declare(in, al, ACPI_TYPE_LOCAL_ALIAS);
	if (node)
		node->obj = make_ref(in, REF_NAME, target_node, nullptr, 0);
	return nullptr;
}

noinline struct aml_obj *region_op(interp &in)
{
	name_ref n = name_string(in);
	u8 space = byte(in);
	u64 base = 0, len = 0;
	// Base and length are evaluated once, when the declaration runs; changing a variable used in
	// them later does not move the region.
	if (!ok(in) || !int_operand(in, &base) || !int_operand(in, &len))
		return nullptr;
	struct acpi_ns_node *node = declare(in, n, ACPI_TYPE_REGION);
	if (!node)
		return nullptr;
	struct aml_obj *r = aml_alloc(ACPI_TYPE_REGION);
	if (!r)
		return no_memory(in);
	r->region.space = space;
	r->region.base = base;
	r->region.len = len;
	r->region.node = node;
	node->obj = r;
	// Memory and port I/O are the two lowest space numbers. Their ranges go to the OS layer to be
	// checked, under the region's own four-letter name.
	if (space <= ACPI_ADR_SPACE_SYSTEM_IO) {
		char name[5];
		acpi_get_segment(node, name);
		acpi_os_validate_address(space, base, len, name);
	}
	return nullptr;
}

// A field list: named bit ranges of one region (or index or bank field).
noinline struct aml_obj *field_op(interp &in, u8 ext)
{
	const u8 *end = pkg_end(in);
	if (!ok(in))
		return nullptr;
	const u8 *saved_end = in.end;
	// Narrowed so that no entry of the list can read beyond it; restored after the loop.
	in.end = end;
	struct acpi_ns_node *region = nullptr, *data = nullptr, *bank = nullptr;
	u64 bank_value = 0;
	field_kind kind = ext == 0x81 ? FIELD_REGION : ext == 0x86 ? FIELD_INDEX : FIELD_BANK;
	// The first name is the region, except for an index field, where it is the field that selects
	// a register. The second name is then the data field, or for a bank field the field that
	// switches banks.
	name_ref a = name_string(in);
	if (ok(in) && !(region = resolve(in, a)))
		fail(in, AE_NOT_FOUND);
	if (ok(in) && ext != 0x81) {
		name_ref b = name_string(in);
		struct acpi_ns_node *second = ok(in) ? resolve(in, b) : nullptr;
		if (ok(in) && !second)
			fail(in, AE_NOT_FOUND);
		if (ext == 0x86)
			data = second;
		else
			bank = second;
	}
	if (ok(in) && ext == 0x87)
		int_operand(in, &bank_value);
	u8 flags = byte(in);
	if (ok(in) && kind == FIELD_REGION && region->type != ACPI_TYPE_REGION)
		fail(in, AE_AML_OPERAND_TYPE);
	if (ok(in) && kind == FIELD_BANK && (region->type != ACPI_TYPE_REGION || bank->type != ACPI_TYPE_FIELD_UNIT))
		fail(in, AE_AML_OPERAND_TYPE);
	if (ok(in) && kind == FIELD_INDEX &&
	    (region->type != ACPI_TYPE_FIELD_UNIT || data->type != ACPI_TYPE_FIELD_UNIT))
		fail(in, AE_AML_OPERAND_TYPE);
	// Maps an access code to a width in bytes. Flags 0x23 give code 3, so 4 bytes, and update rule
	// 1 from bits 5 and 6. Code 0 leaves the choice open, and any records that.
	static constexpr u8 widths[] = {1, 1, 2, 4, 8, 1, 1, 1};
	u8 access = widths[flags & 7];
	u8 any = (flags & 7) == 0;
	u8 update = (flags >> 5) & 3;
	// Entries do not state their position: each starts where the last one ended. A field of 8
	// bits, then 8 reserved bits, puts the next field at bit 16.
	u64 bit = 0;
	while (ok(in) && in.p < end) {
		u8 c = *in.p;
		if (c == 0x00) { // reserved bits
			in.p++;
			// The same encoding as a package length, but here it is a number of bits, not of
			// bytes.
			bit += pkg_value(in);
		} else if (c == 0x01) { // access type and attribute
			in.p++;
			u8 t = byte(in);
			byte(in);
			// Applies to the fields that follow; those already made keep their width.
			access = widths[t & 7];
			any = (t & 7) == 0;
		} else if (c == 0x03) { // extended access: type, attribute, length
			in.p += 1;
			u8 t = byte(in);
			byte(in);
			byte(in);
			access = widths[t & 7];
			any = (t & 7) == 0;
		} else if (c == 0x02) { // connection: not for this hardware
			fail(in, AE_NOT_IMPLEMENTED);
		} else {
			if (!need(in, 4))
				break;
			name_ref fn = {in.p, 4};
			if (!lead_char(in.p[0])) {
				fail(in, AE_AML_BAD_NAME);
				break;
			}
			in.p += 4;
			u32 bits = pkg_value(in);
			if (!ok(in))
				break;
			// Declared in the current scope, so fields become siblings of their region and not its
			// children.
			struct acpi_ns_node *node = declare(in, fn, ACPI_TYPE_FIELD_UNIT);
			struct aml_obj *f = node ? aml_alloc(ACPI_TYPE_FIELD_UNIT) : nullptr;
			if (node && !f)
				no_memory(in);
			if (!f)
				break;
			f->field.kind = kind;
			// Any access: the widest that keeps to the field's alignment, at most 4 bytes.
			u8 w = access;
			if (any) {
				w = 1;
				// Doubles while both offset and length are multiples of the next width. Offset 32
				// with 32 bits goes 1, 2, 4; offset 8 with 16 bits stays at 1, because 8 is no
				// multiple of 16.
				while (w < 4 && bit % (8u * w * 2) == 0 && bits % (8u * w * 2) == 0)
					w = (u8)(w * 2);
			}
			f->field.access = w;
			f->field.update = update;
			f->field.region = region;
			f->field.data = data;
			f->field.bank = bank;
			f->field.bank_value = bank_value;
			f->field.bit_offset = (u32)bit;
			f->field.bit_length = bits;
			node->obj = f;
			bit += bits;
		}
	}
	in.end = saved_end;
	if (ok(in))
		in.p = end;
	return nullptr;
}

noinline struct aml_obj *simple_named(interp &in, u8 ext)
{
	name_ref n = name_string(in);
	// A mutex carries this extra byte, of which the low four bits are kept. An event has none, and
	// reading one would eat the next term.
	u8 sync = ext == 0x01 ? byte(in) : 0;
	if (!ok(in))
		return nullptr;
	struct acpi_ns_node *node = declare(in, n, ext == 0x01 ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT);
	if (!node)
		return nullptr;
	node->obj = aml_alloc(node->type);
	if (!node->obj)
		return no_memory(in);
	node->obj->mutex.sync = sync & 0xf;
	return nullptr;
}

struct aml_obj *event_node_op(interp &in, u8 ext)
{
	target t = super_name(in);
	u64 arg = 0;
	// Acquire has its timeout as two plain bytes, Wait as an operand. Nothing here depends on the
	// value, but it must be read to reach the next term.
	if (ok(in) && (ext == 0x23 || ext == 0x25)) {
		if (ext == 0x23)
			arg = le(in, 2);
		else
			int_operand(in, &arg);
	}
	// The node is picked out before drop(), which may free the reference it came from.
	struct acpi_ns_node *n = t.kind == T_NODE ? t.node : t.kind == T_REF && t.ref->ref.kind == REF_NAME ? t.ref->ref.node : nullptr;
	drop(t);
	if (!ok(in))
		return nullptr;
	u8 want = ext == 0x23 || ext == 0x27 ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT;
	if (!n || n->type != want || !n->obj) {
		fail(in, AE_AML_OPERAND_TYPE);
		return nullptr;
	}
	struct aml_obj *o = n->obj;
	switch (ext) {
	case 0x23: // Acquire: one evaluation at a time, so never contended
		o->mutex.depth++;
		// Zero is false, which for Acquire and Wait means no timeout: the caller got what it asked
		// for.
		return int_result(in, 0);
	case 0x27:
		// A Release with no Acquire before it leaves the count at 0 instead of wrapping.
		if (o->mutex.depth)
			o->mutex.depth--;
		return nullptr;
	case 0x24: o->event_count++; return nullptr;
	case 0x26: o->event_count = 0; return nullptr;
	case 0x25:
		// Nothing signals events while this evaluation runs: wait means time out.
		if (o->event_count) {
			o->event_count--;
			return int_result(in, 0);
		}
		return int_result(in, int_mask());
	}
	return nullptr;
}

noinline struct aml_obj *ext_op(interp &in)
{
	u8 ext = byte(in);
	if (!ok(in))
		return nullptr;
	switch (ext) {
	case 0x01:
	case 0x02: return simple_named(in, ext);
	case 0x12: return ref_of(in, true);
	// This opcode lands in create_field()'s default case, the one that reads a length operand as
	// well.
	case 0x13: return create_field(in, 0x13);
	case 0x21:
	case 0x22: {
		u64 v;
		if (!int_operand(in, &v))
			return nullptr;
		// Delays are capped so a table cannot hold the kernel up at will: a Sleep of 5000 becomes
		// 2000.
		if (ext == 0x21)
			acpi_os_stall(v > 255 ? 255 : (u32)v);
		else
			acpi_os_sleep(v > 2000 ? 2000 : v);
		return nullptr;
	}
	case 0x23:
	case 0x24:
	case 0x25:
	case 0x26:
	case 0x27: return event_node_op(in, ext);
	case 0x28:
	case 0x29: return unary_int(in, ext);
	case 0x30: return int_result(in, 0x20080609);
	case 0x31: return make_ref(in, REF_NAME, acpi_gbl_root_node, nullptr, 0);
	case 0x32: {
		u8 type = byte(in);
		u32 code = (u32)le(in, 4);
		u64 arg = 0;
		if (!ok(in) || !int_operand(in, &arg))
			return nullptr;
		printk(KERN_DEBUG "ACPI: AML fatal opcode: type 0x%x code 0x%x arg 0x%llx\n", type, code,
		       (unsigned long long)arg);
		// The signal goes out first; the failure then ends the evaluation, so no term after a
		// Fatal runs.
		struct acpi_signal_fatal_info info = {type, code, (u32)arg};
		(void)acpi_os_signal(ACPI_SIGNAL_FATAL, &info);
		fail(in, AE_ABORT_METHOD);
		return nullptr;
	}
	case 0x33: return int_result(in, acpi_os_get_timer());
	case 0x80: return region_op(in);
	case 0x81:
	case 0x86:
	case 0x87: return field_op(in, ext);
	case 0x82:
	case 0x83:
	case 0x84:
	case 0x85: return named_scope(in, ext);
	default:
		// Steps back over the prefix and the opcode, so the offset printed is where the
		// instruction starts.
		in.p -= 2;
		fail(in, AE_AML_BAD_OPCODE);
		return nullptr;
	}
}

noinline struct aml_obj *if_op(interp &in)
{
	const u8 *end = pkg_end(in);
	u64 pred = 0;
	if (!ok(in) || !int_operand(in, &pred))
		return nullptr;
	if (in.p > end) {
		fail(in, AE_AML_TRUNCATED);
		return nullptr;
	}
	if (pred)
		term_list(in, end);
	if (!ok(in))
		return nullptr;
	// Set whether or not the body ran, so the Else, if there is one, is looked for right behind
	// the package.
	in.p = end;
	// Else is taken together with its If, since the predicate is known only here. The position
	// must pass over it in both cases. The bound is the enclosing block's, because the Else lies
	// outside the If.
	if (in.p < in.end && *in.p == 0xa1) {
		in.p++;
		const u8 *else_end = pkg_end(in);
		if (!ok(in))
			return nullptr;
		if (!pred)
			term_list(in, else_end);
		if (ok(in))
			in.p = else_end;
	}
	return nullptr;
}

noinline struct aml_obj *while_op(interp &in)
{
	const u8 *end = pkg_end(in);
	if (!ok(in))
		return nullptr;
	// Each pass comes back here, so the predicate is evaluated anew from its bytes.
	const u8 *pred_at = in.p;
	for (u32 passes = 0;; passes++) {
		if (passes == AML_MAX_WHILE) {
			// The position goes back so that the offset printed points at the loop and not
			// somewhere in its body.
			in.p = pred_at;
			fail(in, AE_AML_INFINITE_LOOP);
			return nullptr;
		}
		in.p = pred_at;
		u64 pred = 0;
		if (!int_operand(in, &pred))
			return nullptr;
		if (in.p > end) {
			fail(in, AE_AML_TRUNCATED);
			return nullptr;
		}
		if (!pred)
			break;
		term_list(in, end);
		// Break and Continue end here and are cleared, so the innermost loop takes them. Return
		// and errors stay set and leave through the check below.
		if (in.st == AE_CTRL_BREAK) {
			in.st = AE_OK;
			break;
		}
		if (in.st == AE_CTRL_CONTINUE)
			in.st = AE_OK;
		if (!ok(in))
			return nullptr;
	}
	in.p = end;
	return nullptr;
}

noinline struct aml_obj *store_op(interp &in, bool copy)
{
	struct aml_obj *v = operand(in);
	if (!v)
		return nullptr;
	if (!copy)
		return result_to_target(in, v);
	// CopyObject replaces whatever the target held, type and all.
	target t = super_name(in);
	if (ok(in)) {
		// Differs from Store in that the object is replaced: a named buffer takes the new length,
		// where store_node() would fill the old one. References and method nodes go through
		// store() and its rules.
		if (t.kind == T_NODE && t.node->type != ACPI_TYPE_METHOD && v->type != ACPI_TYPE_LOCAL_REFERENCE) {
			aml_put(t.node->obj);
			t.node->obj = aml_get(v);
			t.node->type = v->type;
		} else if (t.kind == T_LOCAL || t.kind == T_ARG) {
			// Replaces the slot itself, even for an argument that holds a reference, where store()
			// would write through it.
			if (struct aml_obj **s = slot_of(in, t)) {
				aml_put(*s);
				*s = aml_get(v);
			}
		} else {
			store(in, t, v);
		}
	}
	drop(t);
	if (!ok(in)) {
		aml_put(v);
		return nullptr;
	}
	return v;
}

struct aml_obj *term(interp &in)
{
	if (!need(in, 1))
		return nullptr;
	// Nesting is bounded by count and by the stack it takes: kernel stacks are small.
	unsigned long here = (unsigned long)__builtin_frame_address(0);
	// The stack grows down, so the start minus this frame's address is the number of bytes used so
	// far, called methods included.
	if (++in.es->depth > AML_MAX_NESTING || in.es->stack_top - here > AML_STACK_BUDGET) {
		// The count was raised in the test, so it has to be lowered on this path too.
		in.es->depth--;
		fail(in, AE_AML_NESTING);
		return nullptr;
	}
	struct aml_obj *r = nullptr;
	u8 op = *in.p;
	// A name has no opcode of its own; its first character is part of it, so this comes before the
	// position moves on.
	if (name_start(op)) {
		r = name_term(in);
		in.es->depth--;
		return r;
	}
	in.p++;
	switch (op) {
	case 0x00: r = int_result(in, 0); break;
	case 0x01: r = int_result(in, 1); break;
	case 0xff: r = int_result(in, ~0ull); break;
	case 0x0a: r = int_result(in, le(in, 1)); break;
	case 0x0b: r = int_result(in, le(in, 2)); break;
	case 0x0c: r = int_result(in, le(in, 4)); break;
	case 0x0e: {
		u64 v = le(in, 8);
		r = ok(in) ? int_result(in, v) : nullptr;
		break;
	}
	case 0x0d: r = string_term(in); break;
	case 0x06: r = alias_op(in); break;
	case 0x08: r = name_op(in); break;
	case 0x10: r = scope_op(in); break;
	case 0x11: r = buffer_term(in); break;
	case 0x12: r = package_term(in, false); break;
	case 0x13: r = package_term(in, true); break;
	case 0x14: r = method_op(in); break;
	case 0x15: { // External: a declaration only
		name_string(in);
		le(in, 2);
		break;
	}
	case 0x5b: r = ext_op(in); break;
	case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67:
	case 0x68: case 0x69: case 0x6a: case 0x6b: case 0x6c: case 0x6d: case 0x6e: {
		// Steps back so that super_name() sees the opcode and works out the slot number. These
		// kinds own nothing, so no drop() is needed.
		in.p--;
		target t = super_name(in);
		r = ok(in) ? read_target(in, t) : nullptr;
		break;
	}
	case 0x70: r = store_op(in, false); break;
	case 0x9d: r = store_op(in, true); break;
	case 0x71: r = ref_of(in, false); break;
	case 0x72: case 0x74: case 0x77: case 0x79: case 0x7a: case 0x7b: case 0x7c: case 0x7d: case 0x7e:
	case 0x7f: case 0x85: r = binary_int(in, op); break;
	case 0x73: r = concatenate(in, false); break;
	case 0x84: r = concatenate(in, true); break;
	case 0x75: r = inc_dec(in, true); break;
	case 0x76: r = inc_dec(in, false); break;
	case 0x78: r = divide(in); break;
	case 0x80: case 0x81: case 0x82: r = unary_int(in, op); break;
	case 0x83: r = deref_of(in); break;
	case 0x86: r = notify(in); break;
	case 0x87: r = size_or_type(in, true); break;
	case 0x8e: r = size_or_type(in, false); break;
	case 0x88: r = index_op(in); break;
	case 0x89: r = match(in); break;
	case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8f: r = create_field(in, op); break;
	case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: r = logical(in, op); break;
	case 0x96: case 0x97: case 0x98: case 0x99: r = conversion(in, op); break;
	case 0x9c: r = to_string_op(in); break;
	case 0x9e: r = mid(in); break;
	// Set directly and not through fail(), because this is control flow and must not be printed as
	// an error.
	case 0x9f: in.st = AE_CTRL_CONTINUE; break;
	case 0xa0: r = if_op(in); break;
	case 0xa1: { // an Else after an If that ran already skipped it; a stray one is skipped too
		const u8 *end = pkg_end(in);
		if (ok(in))
			in.p = end;
		break;
	}
	case 0xa2: r = while_op(in); break;
	case 0xa3:
	case 0xcc: break;
	case 0xa4: {
		struct aml_obj *v = operand(in);
		if (!v)
			break;
		if (!in.f) {
			aml_put(v);
			fail(in, AE_AML_OPERAND_TYPE);
			break;
		}
		// The frame takes over v. The status then stops each enclosing term_list() until
		// run_method() collects the value.
		aml_put(in.f->ret);
		in.f->ret = v;
		in.st = AE_CTRL_RETURN_VALUE;
		break;
	}
	case 0xa5: in.st = AE_CTRL_BREAK; break;
	default:
		// Puts the position back on the bad byte for the message.
		in.p--;
		fail(in, AE_AML_BAD_OPCODE);
		break;
	}
	in.es->depth--;
	// Also taken for Return, Break and Continue, so a half-built result is released and callers
	// see null.
	if (!ok(in)) {
		aml_put(r);
		return nullptr;
	}
	return r;
}

void term_list(interp &in, const u8 *end)
{
	const u8 *saved_end = in.end;
	// Narrowed to this list, so its last term cannot read beyond it. Each term's value is dropped,
	// since it stands as a statement.
	in.end = end;
	while (ok(in) && in.p < end)
		aml_put(term(in));
	in.end = saved_end;
}

void free_frame(frame *f)
{
	// Newest first: a child is always declared after its parent, so it is removed before the
	// parent goes.
	for (u32 i = f->ntemps; i-- > 0;)
		ns_remove(f->temps[i]);
	kfree(f->temps);
	for (auto *a : f->args)
		aml_put(a);
	for (auto *l : f->locals)
		aml_put(l);
	aml_put(f->ret);
	kfree(f);
}

// A reference to one of the frame's slots must not outlive it.
bool slot_ref(struct aml_obj *o) { return o && o->type == ACPI_TYPE_LOCAL_REFERENCE && o->ref.kind == REF_SLOT; }

struct aml_obj *run_method(exec_state *es, struct acpi_ns_node *m, struct aml_obj **args, u32 argc,
			   acpi_status *status)
{
	struct aml_obj *mo = m->obj;
	*status = AE_OK;
	if (!mo || mo->type != ACPI_TYPE_METHOD) {
		*status = AE_TYPE;
		return nullptr;
	}
	// A method implemented in C++ gets the arguments as they are and needs no frame.
	if (mo->method.native)
		return mo->method.native(args);
	if (es->calls >= AML_MAX_CALL_DEPTH) {
		*status = AE_AML_NESTING;
		// No reader exists yet for fail() to work with, so the message is printed here, with the
		// method's path.
		if (!es->reported) {
			es->reported = true;
			char path[64];
			ns_path(m, path, sizeof(path));
			printk(KERN_ERR "ACPI: AE_AML_NESTING in %.4s at offset 0x%lx (%s)\n", mo->method.sig,
			       (unsigned long)(mo->method.code - mo->method.table), path);
		}
		return nullptr;
	}
	auto *f = (frame *)kzalloc(sizeof(frame), aml_gfp());
	if (!f) {
		*status = AE_NO_MEMORY;
		return nullptr;
	}
	for (u32 i = 0; i < argc && i < 7; i++)
		f->args[i] = aml_get(args[i]);
	interp in = {};
	in.table = mo->method.table;
	in.sig = mo->method.sig;
	in.p = mo->method.code;
	in.end = mo->method.code + mo->method.len;
	// Names the method declares land under its own node, and lookups start from there.
	in.scope = m;
	in.f = f;
	in.es = es;
	es->calls++;
	term_list(in, in.end);
	es->calls--;
	struct aml_obj *ret = nullptr;
	// Running off the end without a Return is a success too; ret is then null.
	if (in.st == AE_OK || in.st == AE_CTRL_RETURN_VALUE) {
		ret = f->ret;
		// Taken out of the frame first, or free_frame() would release the value being returned.
		f->ret = nullptr;
		if (slot_ref(ret)) {
			// The slot is about to be freed, so such a result counts as none.
			aml_put(ret);
			ret = nullptr;
		}
	} else {
		// Break or Continue outside a While end the method like an error.
		*status = in.st >= AE_CTRL_RETURN_VALUE && in.st <= AE_CTRL_CONTINUE ? AE_AML_OPERAND_TYPE : in.st;
	}
	free_frame(f);
	return ret;
}

struct aml_obj *call_method(interp &in, struct acpi_ns_node *m, struct aml_obj **args, u32 argc)
{
	acpi_status s;
	struct aml_obj *r = run_method(in.es, m, args, argc, &s);
	if (s != AE_OK) {
		// The callee reported it; the caller only stops.
		in.es->reported = true;
		fail(in, s);
		return nullptr;
	}
	// A method that returns nothing still gives expressions a value.
	return r ? r : int_result(in, 0);
}

// The evaluation now running, or null. The entry points below save it, put their own in its place
// and restore it on the way out, so nested ones work like a stack.
constinit exec_state *active;

} // namespace

extern "C" acpi_status aml_load_block(const u8 *code, u32 len, const char *table)
{
	// The length must cover the table header, because the code starts right after it.
	if (!acpi_gbl_root_node || !code || len < sizeof(struct acpi_table_header))
		return AE_BAD_PARAMETER;
	exec_state es = {};
	es.stack_top = (unsigned long)__builtin_frame_address(0);
	exec_state *outer = active;
	active = &es;
	interp in = {};
	in.table = code;
	in.sig = table;
	in.p = code + sizeof(struct acpi_table_header);
	in.end = code + len;
	in.scope = acpi_gbl_root_node;
	in.es = &es;
	// Runs with no frame, so nodes declared here are permanent. After an error the load stops
	// there, and the nodes already declared stay in the namespace.
	term_list(in, in.end);
	active = outer;
	if (in.st != AE_OK && !es.reported)
		fail(in, in.st);
	return in.st == AE_OK ? AE_OK : es.error ? es.error : in.st;
}

// On AE_OK the caller owns the result. It can still be null, when a method ended without returning
// anything.
extern "C" acpi_status aml_evaluate(struct acpi_ns_node *node, struct aml_obj **args, u32 argc,
				    struct aml_obj **result)
{
	*result = nullptr;
	node = follow_alias(node);
	if (!node)
		return AE_NOT_FOUND;
	// An evaluation from inside another (a region finding its device's
	// _ADR) shares its limits.
	exec_state es = {};
	es.stack_top = (unsigned long)__builtin_frame_address(0);
	if (active) {
		// Taking over the depth, the calls and the start of the stack means a nested evaluation
		// gets what is left of the limits, not a fresh set.
		es.stack_top = active->stack_top;
		es.depth = active->depth;
		es.calls = active->calls;
	}
	exec_state *outer = active;
	active = &es;
	struct aml_obj *v = nullptr;
	interp in = {};
	// A method brings its own table and signature, so this reader lends only its status field
	// here.
	if (node->type == ACPI_TYPE_METHOD) {
		*result = run_method(&es, node, args, argc, &in.st);
		active = outer;
		return in.st;
	}
	in.es = &es;
	// A plain object belongs to no code being read, so the signature in an error message is filled
	// with question marks.
	in.sig = "????";
	v = node_value(in, node);
	active = outer;
	if (in.st != AE_OK) {
		aml_put(v);
		return in.st;
	}
	*result = v;
	return AE_OK;
}
