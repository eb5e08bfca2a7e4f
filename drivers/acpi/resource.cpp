// Resource templates (the buffers _CRS and _PRS return and _SRS takes)
// decoded into records and encoded back, and _PRT flattened into routing
// entries. Every length comes from firmware and is checked before use.
#include "aml.h"
#include <quarn/acpi_bus.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Firmware buffers are little-endian and descriptor fields sit at odd offsets, so values are put
// together byte by byte and no pointer is cast: bytes 34 12 read as 0x1234. None of these helpers
// checks a length; the caller has to do that first.
u16 rd16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 rd32(const u8 *p) { return (u32)rd16(p) | (u32)rd16(p + 2) << 16; }
u64 rd64(const u8 *p) { return (u64)rd32(p) | (u64)rd32(p + 4) << 32; }
void wr16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
void wr32(u8 *p, u32 v) { wr16(p, (u16)v), wr16(p + 2, (u16)(v >> 16)); }

// Bit n stands for interrupt n, so mask 0x0c00 gives interrupts 10 and 11, in ascending order.
// Entries are appended at interrupt_count, which must be zero on entry; acpi_resource_decode hands
// in a cleared record.
void decode_irq_mask(struct acpi_resource_irq *irq, u16 mask)
{
	for (u8 i = 0; i < 16; i++)
		if (mask & (1u << i))
			irq->interrupts[irq->interrupt_count++] = i;
}

// Word, double-word and quad-word address descriptors share one layout
// after the tag: type, general flags, type flags, then five values.
bool decode_address(const u8 *d, u32 len, u32 width, struct acpi_resource *r)
{
	// Three leading bytes and five values: 13 bytes for width 2, 23 for width 4, 43 for width 8.
	// Longer bodies are accepted and the excess is not read.
	if (len < 3 + 5 * width)
		return false;
	auto &a = r->data.address;
	a.resource_type = d[0];
	a.producer_consumer = (d[1] & 1) ? ACPI_CONSUMER : ACPI_PRODUCER;
	a.decode = (d[1] >> 1) & 1;
	a.min_address_fixed = (d[1] >> 2) & 1;
	a.max_address_fixed = (d[1] >> 3) & 1;
	a.type_specific = d[2];
	u64 v[5];
	// The five values are widened to 64 bits, so one record layout serves all widths and later
	// users need not care which descriptor it came from.
	for (u32 i = 0; i < 5; i++) {
		const u8 *p = d + 3 + i * width;
		v[i] = width == 2 ? rd16(p) : width == 4 ? rd32(p) : rd64(p);
	}
	a.granularity = v[0], a.minimum = v[1], a.maximum = v[2], a.translation_offset = v[3],
	a.address_length = v[4];
	return true;
}

// One descriptor's body into a record; false when its length cannot hold it.
bool decode_small(u8 kind, const u8 *d, u32 len, struct acpi_resource *r)
{
	switch (kind) {
	case 0x04: // IRQ: a mask, then optional flags (edge high exclusive without them)
		if (len < 2)
			return false;
		r->type = ACPI_RESOURCE_TYPE_IRQ;
		// The form is remembered so that encoded_size and encode_one can write the same one back:
		// 2 means no flags byte, 3 means one follows the mask.
		r->data.irq.descriptor_length = (u8)(len >= 3 ? 3 : 2);
		r->data.irq.triggering = ACPI_EDGE_SENSITIVE;
		// Without the flags byte, polarity and sharable keep the zeroes of the cleared record.
		if (len >= 3) {
			r->data.irq.triggering = (d[2] & 1) ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
			r->data.irq.polarity = (d[2] >> 3) & 1;
			r->data.irq.sharable = (d[2] >> 4) & 1;
		}
		decode_irq_mask(&r->data.irq, rd16(d));
		return true;
	// Only the type is recorded for DMA; the channel mask and flags are not decoded.
	case 0x05: r->type = ACPI_RESOURCE_TYPE_DMA; return len >= 2;
	case 0x06: r->type = ACPI_RESOURCE_TYPE_START_DEPENDENT; return true;
	case 0x07: r->type = ACPI_RESOURCE_TYPE_END_DEPENDENT; return true;
	case 0x08:
		if (len < 7)
			return false;
		r->type = ACPI_RESOURCE_TYPE_IO;
		r->data.io = {.io_decode = (u8)(d[0] & 1), .minimum = rd16(d + 1), .maximum = rd16(d + 3),
			      .alignment = d[5], .address_length = d[6]};
		return true;
	case 0x09:
		if (len < 3)
			return false;
		r->type = ACPI_RESOURCE_TYPE_FIXED_IO;
		// Ten address bits are kept. The address is fixed, so minimum and maximum are the same.
		r->data.io = {.io_decode = 0, .minimum = (u16)(rd16(d) & 0x3ff), .maximum = (u16)(rd16(d) & 0x3ff),
			      .alignment = 0, .address_length = d[2]};
		return true;
	case 0x0e: r->type = ACPI_RESOURCE_TYPE_VENDOR; return true;
	case 0x0f: r->type = ACPI_RESOURCE_TYPE_END_TAG; return true;
	default: return false;
	}
}

// Counterpart of decode_small for tags with bit 7 set; it relies on a zeroed record in the same
// way.
bool decode_large(u8 kind, const u8 *d, u32 len, struct acpi_resource *r)
{
	switch (kind) {
	case 0x01: // 24-bit memory, in units of 256 bytes
		if (len < 9)
			return false;
		r->type = ACPI_RESOURCE_TYPE_MEMORY24;
		// Base, limit and length are shifted by 8, so a stored 0x0e00 becomes 0xe0000. The
		// alignment is taken as it stands.
		r->data.memory = {.write_protect = (u8)(d[0] & 1), .minimum = (u32)rd16(d + 1) << 8,
				  .maximum = (u32)rd16(d + 3) << 8, .alignment = rd16(d + 5),
				  .address_length = (u32)rd16(d + 7) << 8};
		return true;
	case 0x05:
		if (len < 17)
			return false;
		r->type = ACPI_RESOURCE_TYPE_MEMORY32;
		r->data.memory = {.write_protect = (u8)(d[0] & 1), .minimum = rd32(d + 1), .maximum = rd32(d + 5),
				  .alignment = rd32(d + 9), .address_length = rd32(d + 13)};
		return true;
	case 0x06:
		if (len < 9)
			return false;
		r->type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
		// There is one base address and no range to choose from, so it fills both minimum and
		// maximum.
		r->data.memory = {.write_protect = (u8)(d[0] & 1), .minimum = rd32(d + 1), .maximum = rd32(d + 1),
				  .alignment = 0, .address_length = rd32(d + 5)};
		return true;
	case 0x07: r->type = ACPI_RESOURCE_TYPE_ADDRESS32; return decode_address(d, len, 4, r);
	case 0x08: r->type = ACPI_RESOURCE_TYPE_ADDRESS16; return decode_address(d, len, 2, r);
	case 0x0a: r->type = ACPI_RESOURCE_TYPE_ADDRESS64; return decode_address(d, len, 8, r);
	case 0x0b:
		// Type, flags, type flags, revision and a reserved byte before the values.
		if (len < 5 + 6 * 8)
			return false;
		r->type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
		{
			// The two bytes after the type flags are cut out, which gives the plain 64-bit layout
			// decode_address expects: 3 bytes plus 5 * 8, 43 in all. The sixth value is required
			// by the length check but not kept.
			u8 tmp[3 + 5 * 8];
			memcpy(tmp, d, 3);
			memcpy(tmp + 3, d + 5, 5 * 8);
			return decode_address(tmp, sizeof(tmp), 8, r);
		}
	case 0x09: { // extended IRQ: flags, count, then 32-bit interrupts
		// The count byte is read only once two bytes are known to exist. A count of 3 then needs 2
		// + 12 = 14 bytes.
		if (len < 2 || len < 2 + 4u * d[1])
			return false;
		r->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		auto &x = r->data.extended_irq;
		x.producer_consumer = d[0] & 1;
		x.triggering = (d[0] & 2) ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
		x.polarity = (d[0] >> 2) & 1;
		x.sharable = (d[0] >> 3) & 1;
		// The descriptor may list up to 255 interrupts; the record keeps the first
		// ACPI_MAX_RES_IRQS.
		for (u32 i = 0; i < d[1] && i < ACPI_MAX_RES_IRQS; i++)
			x.interrupts[x.interrupt_count++] = rd32(d + 2 + 4 * i);
		return true;
	}
	case 0x02: r->type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER; return true;
	case 0x04: r->type = ACPI_RESOURCE_TYPE_VENDOR; return true;
	default: return false;
	}
}

} // namespace

// Walks the template one descriptor at a time and hands each decoded record to the callback. A
// malformed descriptor ends the walk with an error, but records before it have already been
// delivered, so a callback may have acted on a template that later fails.
extern "C" acpi_status acpi_resource_decode(const u8 *buf, u32 len, acpi_walk_resource_callback cb, void *context)
{
	if (!buf || !cb)
		return AE_BAD_PARAMETER;
	u32 off = 0;
	while (off < len) {
		u8 tag = buf[off];
		u32 hdr, body;
		u8 kind;
		// Bit 7 selects the large form: a type byte and a 16-bit length. The small form packs both
		// into the tag, so 0x23 is kind 4 with a 3-byte body and 0x79 is kind 15 with one byte.
		if (tag & 0x80) {
			if (len - off < 3)
				return AE_AML_BUFFER_LIMIT;
			hdr = 3, body = rd16(buf + off + 1), kind = tag & 0x7f;
		} else {
			hdr = 1, body = tag & 7, kind = (tag >> 3) & 0xf;
		}
		// The subtraction cannot wrap: a small header needs the one byte that off < len
		// guarantees, and a large one was checked for three. Comparing this way also avoids an
		// overflow in off + hdr + body.
		if (body > len - off - hdr)
			return AE_AML_BUFFER_LIMIT;
		// A fresh cleared record for each descriptor, living on the stack. The callback must copy
		// what it wants to keep.
		struct acpi_resource r = {};
		bool ok = (tag & 0x80) ? decode_large(kind, buf + off + hdr, body, &r)
				       : decode_small(kind, buf + off + hdr, body, &r);
		if (!ok)
			return AE_AML_BAD_RESOURCE_VALUE;
		acpi_status s = cb(&r, context);
		// A callback that stops early is a success for the caller, so the caller has to learn from
		// its own context whether something was found.
		if (s == AE_CTRL_TERMINATE)
			return AE_OK;
		if (s != AE_OK)
			return s;
		// The end tag is passed to the callback too, and anything after it in the buffer is
		// ignored.
		if (r.type == ACPI_RESOURCE_TYPE_END_TAG)
			return AE_OK;
		off += hdr + body;
	}
	// A template always ends with its end tag.
	return AE_AML_NO_RESOURCE_END_TAG;
}

extern "C" acpi_status acpi_walk_resources(acpi_handle handle, const char *name, acpi_walk_resource_callback cb,
					   void *context)
{
	if (!handle || !name || !cb)
		return AE_BAD_PARAMETER;
	// The evaluation allocates the result, which is released here after the walk. On a failed
	// evaluation the callback has not run at all.
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(handle, name, nullptr, &b);
	if (s != AE_OK)
		return s;
	auto *o = (union acpi_object *)b.pointer;
	if (!o || b.length == 0 || o->type != ACPI_TYPE_BUFFER)
		s = AE_TYPE;
	else
		s = acpi_resource_decode(o->buffer.pointer, o->buffer.length, cb, context);
	kfree(b.pointer);
	return s;
}

namespace {

// Bytes a record takes in a template; 0 for a kind this layer cannot write.
u32 encoded_size(const struct acpi_resource *r)
{
	switch (r->type) {
	case ACPI_RESOURCE_TYPE_IRQ: return 1 + (r->data.irq.descriptor_length == 2 ? 2 : 3);
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: return 3 + 2 + 4 * r->data.extended_irq.interrupt_count;
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_DEPENDENT: return 1;
	case ACPI_RESOURCE_TYPE_END_TAG: return 2;
	default: return 0;
	}
}

// Writes without any bounds check; acpi_resource_encode has already validated the record and made
// sure of the room.
void encode_one(const struct acpi_resource *r, u8 *p)
{
	switch (r->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		const auto &q = r->data.irq;
		u16 mask = 0;
		for (u32 i = 0; i < q.interrupt_count; i++)
			if (q.interrupts[i] < 16)
				mask |= (u16)(1u << q.interrupts[i]);
		// Any length other than 2 gets the flags byte, the same choice encoded_size makes.
		bool flags = q.descriptor_length != 2;
		p[0] = (u8)(0x20 | (flags ? 3 : 2));
		wr16(p + 1, mask);
		if (flags)
			p[3] = (u8)((q.triggering == ACPI_EDGE_SENSITIVE ? 1 : 0) | (q.polarity & 1) << 3 |
				    (q.sharable & 1) << 4);
		break;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		const auto &x = r->data.extended_irq;
		p[0] = 0x89;
		// The length field counts the body only, without the 3-byte header: 10 for two interrupts.
		wr16(p + 1, (u16)(2 + 4 * x.interrupt_count));
		p[3] = (u8)((x.producer_consumer & 1) | (x.triggering == ACPI_EDGE_SENSITIVE ? 2 : 0) |
			    (x.polarity & 1) << 2 | (x.sharable & 1) << 3);
		p[4] = x.interrupt_count;
		for (u32 i = 0; i < x.interrupt_count; i++)
			wr32(p + 5 + 4 * i, x.interrupts[i]);
		break;
	}
	// The same tags decode_small splits: 0x30 is kind 6 and 0x38 kind 7, both with no body.
	case ACPI_RESOURCE_TYPE_START_DEPENDENT: p[0] = 0x30; break;
	case ACPI_RESOURCE_TYPE_END_DEPENDENT: p[0] = 0x38; break;
	case ACPI_RESOURCE_TYPE_END_TAG: p[0] = 0x79, p[1] = 0; break;
	}
}

} // namespace

// Checks and measures all records before the first byte is written, so an error leaves the output
// untouched. A null or too small buffer yields AE_BUFFER_OVERFLOW with the needed size in len.
extern "C" acpi_status acpi_resource_encode(const struct acpi_resource *res, u32 count, u8 *out, u32 *len)
{
	if (!res || !len)
		return AE_BAD_PARAMETER;
	u32 need = 0;
	bool ended = false;
	// Counting stops at the first end tag; records after it are neither checked nor written.
	for (u32 i = 0; i < count && !ended; i++) {
		u32 n = encoded_size(&res[i]);
		if (!n || (res[i].type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ &&
			   res[i].data.extended_irq.interrupt_count > ACPI_MAX_RES_IRQS))
			return AE_BAD_DATA;
		need += n;
		ended = res[i].type == ACPI_RESOURCE_TYPE_END_TAG;
	}
	if (!ended)
		return AE_AML_NO_RESOURCE_END_TAG;
	if (!out || *len < need) {
		*len = need;
		return AE_BUFFER_OVERFLOW;
	}
	u32 off = 0;
	// Bounded by need and not by count: the first pass proved that exactly these records, end tag
	// included, add up to it.
	for (u32 i = 0; off < need; i++) {
		encode_one(&res[i], out + off);
		off += encoded_size(&res[i]);
	}
	// The end tag's checksum byte: zero means none.
	*len = need;
	return AE_OK;
}

extern "C" acpi_status acpi_set_current_resources(acpi_handle handle, const struct acpi_resource *res, u32 count)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	u32 len = 0;
	acpi_status s = acpi_resource_encode(res, count, nullptr, &len);
	// With no buffer given, a valid list always reports overflow and its size. Any other status is
	// a real error in the list.
	if (s != AE_BUFFER_OVERFLOW)
		return s == AE_OK ? AE_BAD_DATA : s;
	u8 *buf = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!buf)
		return AE_NO_MEMORY;
	s = acpi_resource_encode(res, count, buf, &len);
	if (s == AE_OK) {
		union acpi_object arg = {};
		arg.buffer = {ACPI_TYPE_BUFFER, len, buf};
		struct acpi_object_list args = {1, &arg};
		// The argument only points at buf, so buf must stay allocated until the evaluation
		// returns.
		s = acpi_evaluate_object(handle, "_SRS", &args, nullptr);
	}
	kfree(buf);
	return s;
}

// The 16, 32 and 64-bit forms were already widened by decode_address, so this is a plain copy.
// Other types are refused and leave out untouched.
extern "C" acpi_status acpi_resource_to_address64(const struct acpi_resource *res,
						  struct acpi_resource_address64 *out)
{
	if (!res || !out)
		return AE_BAD_PARAMETER;
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64: *out = res->data.address; return AE_OK;
	default: return AE_BAD_PARAMETER;
	}
}

namespace {

struct prt_out {
	u8 *pos;
	unsigned long need;
	unsigned long room;
};

// The 1 is for the terminating zero. Rounding to 8 keeps the next entry, with its 64-bit address,
// aligned when the buffer itself is.
u32 entry_length(unsigned long source_len) { return (u32)ALIGN(offsetof(acpi_pci_routing_table, source) + source_len + 1, 8); }

} // namespace

// Entries are variable in length, each giving the distance to the next, and a zero length ends the
// list. The caller either passes ACPI_ALLOCATE_BUFFER and then owns the returned memory, or
// supplies a buffer and may get AE_BUFFER_OVERFLOW with the size to retry with.
extern "C" acpi_status acpi_get_irq_routing_table(acpi_handle handle, struct acpi_buffer *ret)
{
	if (!handle || !ret)
		return AE_BAD_PARAMETER;
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(handle, "_PRT", nullptr, &b);
	if (s != AE_OK)
		return s;
	auto *o = (union acpi_object *)b.pointer;
	if (!o || !b.length || o->type != ACPI_TYPE_PACKAGE) {
		kfree(b.pointer);
		return AE_AML_OPERAND_TYPE;
	}
	// Two passes: the size, then the entries once the caller's buffer holds them.
	for (int pass = 0; pass < 2; pass++) {
		unsigned long need = 0;
		u8 *pos = (u8 *)ret->pointer;
		for (u32 i = 0; i < o->package.count; i++) {
			// An entry is exactly four elements: address, pin, source, source index. One bad entry
			// rejects the whole table.
			union acpi_object *e = &o->package.elements[i];
			if (e->type != ACPI_TYPE_PACKAGE || e->package.count != 4 ||
			    e->package.elements[0].type != ACPI_TYPE_INTEGER ||
			    e->package.elements[1].type != ACPI_TYPE_INTEGER ||
			    e->package.elements[3].type != ACPI_TYPE_INTEGER) {
				kfree(b.pointer);
				return AE_AML_OPERAND_TYPE;
			}
			char path[256] = "";
			union acpi_object *src = &e->package.elements[2];
			// Remembers that firmware did name a link, so that a failed lookup can be told apart
			// from an entry with no link.
			bool named = src->type == ACPI_TYPE_LOCAL_REFERENCE ||
				     (src->type == ACPI_TYPE_STRING && src->string.length);
			if (src->type == ACPI_TYPE_LOCAL_REFERENCE) {
				struct acpi_buffer pb = {sizeof(path), path};
				if (acpi_get_pathname(src->reference.handle, &pb) != AE_OK)
					path[0] = 0;
			} else if (src->type == ACPI_TYPE_STRING) {
				strlcpy(path, src->string.pointer, sizeof(path));
			} else if (src->type != ACPI_TYPE_INTEGER) {
				kfree(b.pointer);
				return AE_AML_OPERAND_TYPE;
			}
			// A link whose name cannot be kept must not turn into a fixed GSI.
			if (named && !path[0]) {
				kfree(b.pointer);
				return AE_AML_BAD_NAME;
			}
			u32 l = entry_length(strlen(path));
			if (pass == 1) {
				auto *t = (struct acpi_pci_routing_table *)pos;
				t->length = l;
				t->address = e->package.elements[0].integer.value;
				t->pin = (u32)e->package.elements[1].integer.value;
				t->source_index = (u32)e->package.elements[3].integer.value;
				strcpy(t->source, path);
				pos += l;
			}
			need += l;
		}
		need += sizeof(u32); // the ending zero length
		if (pass == 1) {
			memset(pos, 0, sizeof(u32));
			ret->length = need;
			break;
		}
		// Reached in the first pass only, when need is final. The length field still holds the
		// request marker here; the second pass replaces it with the real size.
		if (ret->length == ACPI_ALLOCATE_BUFFER) {
			ret->pointer = kzalloc(need, GFP_KERNEL);
			if (!ret->pointer) {
				kfree(b.pointer);
				return AE_NO_MEMORY;
			}
		} else if (ret->length < need || !ret->pointer) {
			ret->length = need;
			kfree(b.pointer);
			return AE_BUFFER_OVERFLOW;
		}
	}
	kfree(b.pointer);
	return AE_OK;
}

extern "C" void acpi_exception(const char *module, acpi_status status, const char *fmt, ...)
{
	char msg[160];
	// The text is formatted into a fixed buffer first, so it is cut at 159 characters, and then
	// printed as one line with its prefix.
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	printk(KERN_ERR "ACPI Exception (%s-0000): %s, %s\n", module, acpi_format_exception(status), msg);
}

extern "C" void acpi_error(const char *module, const char *fmt, ...)
{
	char msg[160];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	printk(KERN_ERR "ACPI Error (%s-0000): %s\n", module, msg);
}

extern "C" bool acpi_hid_is(acpi_handle h, const char *want)
{
	// The second object leaves room behind the first for the string's bytes, so no allocation is
	// needed.
	union acpi_object o[2];
	struct acpi_buffer b = {sizeof(o), o};
	if (acpi_evaluate_object(h, "_HID", nullptr, &b) != AE_OK || !b.length)
		return false;
	char id[16] = "";
	if (o[0].type == ACPI_TYPE_STRING) {
		strlcpy(id, o[0].string.pointer, sizeof(id));
	} else if (o[0].type == ACPI_TYPE_INTEGER) {
		// A compressed EISA id: three letters of five bits, four hex digits.
		u32 v = __builtin_bswap32((u32)o[0].integer.value);
		// Adding the value to '@' maps 1 to 'A'. 0x020cd041 swaps to 0x41d00c02, whose fields 16,
		// 14, 16 give PNP and whose low half gives 0C02.
		id[0] = (char)('@' + ((v >> 26) & 0x1f));
		id[1] = (char)('@' + ((v >> 21) & 0x1f));
		id[2] = (char)('@' + ((v >> 16) & 0x1f));
		snprintf(id + 3, sizeof(id) - 3, "%04X", v & 0xffff);
	}
	return !strcmp(id, want);
}

namespace {

// Context of one search: the range wanted, with end exclusive, and the answer. The status codes of
// the walks do not carry the answer, covered does.
struct reserved_walk {
	const char *hid;
	u64 start, end;
	bool covered;
};

// One descriptor has to hold the whole range; neighbouring ones are not added together. For
// 0xe0000000 to 0xf0000000 the last byte 0xefffffff must lie below the descriptor's end.
acpi_status covers(struct acpi_resource *r, void *context)
{
	auto *w = (reserved_walk *)context;
	if (r->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
		const auto &m = r->data.memory;
		w->covered = w->start >= m.minimum && w->end - 1 < (u32)(m.minimum + m.address_length);
	} else {
		struct acpi_resource_address64 a;
		if (acpi_resource_to_address64(r, &a) == AE_OK && a.resource_type == ACPI_MEMORY_RANGE &&
		    a.address_length && r->type != ACPI_RESOURCE_TYPE_ADDRESS16)
			w->covered = w->start >= a.minimum && w->end - 1 < a.minimum + a.address_length;
	}
	return w->covered ? AE_CTRL_TERMINATE : AE_OK;
}

acpi_status check_device(acpi_handle h, u32, void *context, void **)
{
	auto *w = (reserved_walk *)context;
	if (!acpi_hid_is(h, w->hid))
		return AE_OK;
	(void)acpi_walk_resources(h, "_CRS", covers, w);
	// acpi_resource_decode turns the callback's terminate into AE_OK, so it has to be raised again
	// here to stop the namespace walk.
	return w->covered ? AE_CTRL_TERMINATE : AE_OK;
}

} // namespace

// Returns 1 when a device with one of the two ids claims the whole range in its _CRS, else 0.
// Failed walks count as not reserved.
extern "C" int mmconfig_acpi_reserved(u64 start, u64 end, u32)
{
	static const char *const motherboard[] = {"PNP0C01", "PNP0C02"};
	for (const char *hid : motherboard) {
		// Each id gets its own pass over the namespace, and the second is tried only if the first
		// found nothing.
		reserved_walk w = {hid, start, end, false};
		(void)acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, check_device, &w, nullptr);
		if (w.covered)
			return 1;
	}
	return 0;
}
