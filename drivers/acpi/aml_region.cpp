// Operation regions and the fields over them: memory, I/O and PCI
// configuration reached through the OS services, other spaces through
// installed handlers; index and bank fields through the fields they name.
#include "aml.h"
#include <asm/irqflags.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// One slot per address space ID, so a handler serves every region of its space. A slot with a null
// fn is free.
struct space_handler {
	acpi_adr_space_handler fn;
	void *context;
};
constinit space_handler handlers[256];

// PCI configuration regions: bus from the root bridge's _BBN, device and
// function from the region's device's _ADR.
void find_pci_id(struct aml_obj *r)
{
	// Built up locally and copied into the region only at the end, so methods evaluated meanwhile
	// that touch this region see the zeroed ID rather than a half-filled one.
	struct acpi_pci_id id = {};
	// An _ADR that reads this region sees function 0:0.0, not itself again.
	r->region.pci_known = true;
	r->region.pci = id;
	struct acpi_ns_node *dev = r->region.node ? r->region.node->parent : nullptr;
	u64 v;
	if (dev && aml_eval_integer(dev, "_ADR", &v) == AE_OK) {
		// _ADR packs the device in the high word and the function in the low one: 0x001f0003 gives
		// device 31, function 3.
		id.device = (u16)((v >> 16) & 0xffff);
		id.function = (u16)(v & 0xffff);
	}
	// Climbs from the device towards the root and takes the nearest _BBN; the namespace root
	// itself is not asked.
	for (struct acpi_ns_node *n = dev; n && n->parent; n = n->parent) {
		if (aml_eval_integer(n, "_BBN", &v) == AE_OK) {
			id.bus = (u16)v;
			break;
		}
		struct acpi_ns_node *hid = ns_child(n, 0x4449485f); // _HID
		if (hid)
			break; // the root bridge without _BBN: bus 0
	}
	if (dev && aml_eval_integer(dev, "_SEG", &v) == AE_OK)
		id.segment = (u16)v;
	r->region.pci = id;
}

} // namespace

extern "C" acpi_status acpi_install_address_space_handler(acpi_handle obj, u8 space, acpi_adr_space_handler handler,
							  void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	// A second install never replaces the first; the current handler has to be removed before
	// another can take the space.
	if (handlers[space].fn)
		return AE_ALREADY_EXISTS;
	handlers[space] = {handler, context};
	return AE_OK;
}

extern "C" acpi_status acpi_remove_address_space_handler(acpi_handle, u8 space, acpi_adr_space_handler handler)
{
	// Only the function that was installed can clear the slot, so a caller cannot drop another's
	// handler by space number alone.
	if (!handler || handlers[space].fn != handler)
		return AE_NOT_EXIST;
	handlers[space] = {};
	return AE_OK;
}

extern "C" acpi_status aml_region_access(struct aml_obj *r, u32 function, u64 offset, u32 width, u64 *value)
{
	u32 bytes = width / 8;
	// The second test catches a sum that wraps around 64 bits and would pass the first. With len
	// 0x100, a 4-byte access at 0xfe ends at 0x102 and is refused.
	if (offset + bytes > r->region.len || offset + bytes < offset)
		return AE_AML_REGION_LIMIT;
	u64 addr = r->region.base + offset;
	acpi_status s = AE_OK;
	u32 lo = 0, hi = 0;
	switch (r->region.space) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
	case ACPI_ADR_SPACE_SYSTEM_IO: {
		bool mem = r->region.space == ACPI_ADR_SPACE_SYSTEM_MEMORY;
		u32 part = width > 32 ? 32 : width;
		// A 64-bit access becomes two 32-bit ones, low half first at addr, then high half at addr
		// + 4. A failure in the low half skips the high one.
		for (u32 i = 0; i < (width > 32 ? 2u : 1u) && s == AE_OK; i++) {
			u64 a = addr + 4 * i;
			if (function == ACPI_READ) {
				u32 *out = i ? &hi : &lo;
				s = mem ? acpi_os_read_memory(a, out, part) : acpi_os_read_port(a, out, part);
			} else {
				u32 v = (u32)(*value >> (32 * i));
				s = mem ? acpi_os_write_memory(a, v, part) : acpi_os_write_port(a, v, part);
			}
		}
		break;
	}
	case ACPI_ADR_SPACE_PCI_CONFIG:
		if (!r->region.pci_known)
			find_pci_id(r);
		// Configuration space is 4 KiB per function, so the absolute address is checked here as
		// well as the offset within the region.
		if (addr + bytes > 0x1000 || addr + bytes < addr)
			return AE_AML_REGION_LIMIT;
		if (function == ACPI_READ)
			s = acpi_os_read_pci_configuration(&r->region.pci, (u32)addr, &lo, width > 32 ? 32 : width);
		else
			s = acpi_os_write_pci_configuration(&r->region.pci, (u32)addr, *value, width > 32 ? 32 : width);
		break;
	default: {
		space_handler &h = handlers[r->region.space];
		if (!h.fn)
			return AE_NOT_EXIST;
		// The handler receives the absolute address, not the offset, and fills *value itself on a
		// read, so the lo/hi merge below is bypassed.
		return h.fn(function, addr, width, value, h.context, nullptr);
	}
	}
	if (function == ACPI_READ)
		*value = width > 32 ? (u64)hi << 32 | lo : lo;
	return s;
}

namespace {

// Reads or writes one access-width datum at a byte offset of the field's space.
acpi_status datum(struct aml_obj *f, u32 function, u64 byte_off, u64 *v)
{
	u32 width = f->field.access * 8u;
	switch (f->field.kind) {
	case FIELD_BANK: {
		// The bank must be selected before the data is touched, and it is selected again for every
		// datum. After that the access is an ordinary region access.
		struct aml_obj *sel = aml_integer(f->field.bank_value);
		if (!sel)
			return AE_NO_MEMORY;
		acpi_status s = aml_field_write(f->field.bank->obj, sel);
		aml_put(sel);
		if (s != AE_OK)
			return s;
		[[fallthrough]];
	}
	case FIELD_REGION: {
		struct aml_obj *r = f->field.region->obj;
		if (!r || r->type != ACPI_TYPE_REGION)
			return AE_AML_OPERAND_TYPE;
		return aml_region_access(r, function, byte_off, width, v);
	}
	case FIELD_INDEX: {
		// The index register gets the byte offset of the datum, then the data register is read or
		// written. Both are fields themselves, so this recurses through aml_field_read and
		// aml_field_write.
		struct aml_obj *idx = aml_integer(byte_off);
		if (!idx)
			return AE_NO_MEMORY;
		acpi_status s = aml_field_write(f->field.region->obj, idx);
		aml_put(idx);
		if (s != AE_OK)
			return s;
		struct aml_obj *data = f->field.data->obj;
		if (function == ACPI_WRITE) {
			struct aml_obj *val = aml_integer(*v);
			if (!val)
				return AE_NO_MEMORY;
			s = aml_field_write(data, val);
			aml_put(val);
			return s;
		}
		struct aml_obj *out = nullptr;
		s = aml_field_read(data, &out);
		if (s == AE_OK) {
			u64 x = 0;
			if (out->type == ACPI_TYPE_INTEGER)
				x = out->integer;
			else
				for (u32 i = 0; i < out->buf.len && i < 8; i++)
					x |= (u64)out->buf.ptr[i] << (8 * i);
			*v = x;
		}
		aml_put(out);
		return s;
	}
	}
	return AE_AML_OPERAND_TYPE;
}

// Bits count from the least significant bit of byte 0: bit 10 is bit 2 of byte 1.
bool get_bit(const u8 *b, u64 i) { return (b[i / 8] >> (i % 8)) & 1; }
void set_bit_to(u8 *b, u64 i, bool v)
{
	if (v)
		b[i / 8] = (u8)(b[i / 8] | (1u << (i % 8)));
	else
		b[i / 8] = (u8)(b[i / 8] & ~(1u << (i % 8)));
}

acpi_status field_bits(struct aml_obj *f, u32 function, u8 *bits)
{
	if (f->type == ACPI_TYPE_BUFFER_FIELD) {
		struct aml_obj *t = f->bfield.target;
		// Summed in 64 bits so that a large offset plus length cannot wrap past the check.
		if ((u64)f->bfield.bit_offset + f->bfield.bit_length > (u64)t->buf.len * 8)
			return AE_AML_BUFFER_LIMIT;
		for (u32 i = 0; i < f->bfield.bit_length; i++) {
			if (function == ACPI_READ)
				set_bit_to(bits, i, get_bit(t->buf.ptr, f->bfield.bit_offset + i));
			else
				set_bit_to(t->buf.ptr, f->bfield.bit_offset + i, get_bit(bits, i));
		}
		return AE_OK;
	}
	u32 w = f->field.access;
	u64 first = f->field.bit_offset, last = first + f->field.bit_length; // [first, last)
	// Starts at the access-width boundary at or below the first bit, which needs w to be a power
	// of two. A field at bit 12, 8 bits long, with byte access takes byte 1 for bits 12-15 and
	// byte 2 for bits 16-19; with dword access it takes one datum at byte 0.
	for (u64 byte_off = (first / 8) & ~(u64)(w - 1); byte_off * 8 < last; byte_off += w) {
		u64 d0 = byte_off * 8, d1 = d0 + 8ull * w;
		u64 lo = first > d0 ? first : d0, hi = last < d1 ? last : d1;
		u64 v = 0;
		if (function == ACPI_WRITE) {
			// Only a partly covered datum needs the update rule: 0 reads the neighbouring bits
			// back to preserve them, 1 writes them as ones, and any other value leaves them zero.
			bool whole = lo == d0 && hi == d1;
			if (!whole && f->field.update == 0) {
				if (acpi_status s = datum(f, ACPI_READ, byte_off, &v); s != AE_OK)
					return s;
			} else if (!whole && f->field.update == 1) {
				v = ~0ull;
			}
			for (u64 b = lo; b < hi; b++) {
				u64 m = 1ull << (b - d0);
				v = get_bit(bits, b - first) ? v | m : v & ~m;
			}
			if (acpi_status s = datum(f, ACPI_WRITE, byte_off, &v); s != AE_OK)
				return s;
		} else {
			if (acpi_status s = datum(f, ACPI_READ, byte_off, &v); s != AE_OK)
				return s;
			for (u64 b = lo; b < hi; b++)
				set_bit_to(bits, b - first, (v >> (b - d0)) & 1);
		}
	}
	return AE_OK;
}

u32 bit_length(struct aml_obj *f)
{
	return f->type == ACPI_TYPE_BUFFER_FIELD ? f->bfield.bit_length : f->field.bit_length;
}

} // namespace

namespace {
// Index and bank fields reach their space through other fields.
constinit int field_depth;
// Counts even when the limit is exceeded, because the destructor always decrements; every return
// path therefore leaves the depth balanced.
struct field_nesting {
	bool ok;
	field_nesting() : ok(++field_depth <= AML_MAX_FIELD_DEPTH) {}
	~field_nesting() { field_depth--; }
};
} // namespace

extern "C" acpi_status aml_field_read(struct aml_obj *f, struct aml_obj **result)
{
	*result = nullptr;
	if (!f)
		return AE_AML_OPERAND_TYPE;
	field_nesting nest;
	if (!nest.ok)
		return AE_AML_NESTING;
	u32 bits = bit_length(f);
	u32 bytes = (bits + 7) / 8;
	struct aml_obj *o;
	// Fields that fit the integer width come back as an integer, wider ones as a buffer. With
	// 32-bit integers, a 40-bit field yields a 5-byte buffer.
	if (bits <= acpi_gbl_integer_bit_width) {
		u8 raw[8] = {};
		if (acpi_status s = field_bits(f, ACPI_READ, raw); s != AE_OK)
			return s;
		u64 v = 0;
		for (u32 i = 0; i < bytes; i++)
			v |= (u64)raw[i] << (8 * i);
		o = aml_integer(v);
	} else {
		o = aml_buffer(nullptr, bytes);
		if (o) {
			if (acpi_status s = field_bits(f, ACPI_READ, o->buf.ptr); s != AE_OK) {
				aml_put(o);
				return s;
			}
		}
	}
	if (!o)
		return AE_NO_MEMORY;
	*result = o;
	return AE_OK;
}

extern "C" acpi_status aml_field_write(struct aml_obj *f, struct aml_obj *v)
{
	if (!f || !v)
		return AE_AML_OPERAND_TYPE;
	field_nesting nest;
	if (!nest.ok)
		return AE_AML_NESTING;
	u32 bits = bit_length(f);
	u32 bytes = (bits + 7) / 8;
	u8 small[8] = {};
	// Up to 64 bits fit on the stack. Larger fields need an allocation, which must not sleep while
	// interrupts are off.
	u8 *raw = bytes <= 8 ? small : (u8 *)kzalloc(bytes, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
	if (!raw)
		return AE_NO_MEMORY;
	const u8 *src = nullptr;
	u32 len = 0;
	u8 ib[8];
	if (v->type == ACPI_TYPE_INTEGER) {
		for (int i = 0; i < 8; i++)
			ib[i] = (u8)(v->integer >> (8 * i));
		src = ib;
		len = 8;
	} else if (v->type == ACPI_TYPE_BUFFER) {
		src = v->buf.ptr;
		len = v->buf.len;
	} else if (v->type == ACPI_TYPE_STRING) {
		src = (const u8 *)v->str.ptr;
		len = v->str.len;
	}
	// Stays the result when the value is not an integer, buffer or string, or has no data pointer.
	acpi_status s = AE_AML_OPERAND_TYPE;
	if (src) {
		// A longer source is truncated to the field, while a shorter one is zero-extended because
		// raw starts out cleared.
		memcpy(raw, src, len < bytes ? len : bytes);
		s = field_bits(f, ACPI_WRITE, raw);
	}
	if (raw != small)
		kfree(raw);
	return s;
}
