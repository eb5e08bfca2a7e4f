// Offset arithmetic between 32-bit and 64-bit rule blobs: per-rule growth
// records and the conversion of one match or target record.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "x_tables_internal.h"

namespace {

// Converts rule data between the 32-bit and the 64-bit layout, with this growth as the basis for
// both directions. It is the aligned native size minus the aligned 32-bit size, where a
// compat_size of zero means that the raw sizes agree: size 12 gives 16 - 12 = 4. The converters
// move the caller's cursor and running size along, so records are handled one after another. The
// growth records form a list per family that the add, sum and flush calls use without locking, so
// callers hold the family's compat lock around them.
template <typename T> int xt_growth(const T *ext)
{
	u32 csize = ext->compat_size ? ext->compat_size : ext->size;
	return (int)XT_ALIGN(ext->size) - (int)XT_COMPAT_ALIGN(csize);
}

// One record from the 32-bit layout into the 64-bit blob at *dstptr.
template <typename H, typename T> void xt_ext_from_user(H *h, const T *ext, void **dstptr, unsigned int *size)
{
	int grow = xt_growth(ext);
	u16 origsize = h->size;
	auto *dst = (H *)*dstptr;
	memcpy(dst, h, sizeof(*h));
	// The extension's own hook is used where the contents differ between the layouts; otherwise
	// the data bytes are copied as they are.
	if (ext->compat_from_user)
		ext->compat_from_user(dst + 1, h + 1);
	else
		memcpy(dst + 1, h + 1, origsize - sizeof(*h));
	if (ext->size < XT_ALIGN(ext->size))
		memset((char *)(dst + 1) + ext->size, 0, XT_ALIGN(ext->size) - ext->size);
	// The stored size has to be the native one, since it also moves the cursor to the next record:
	// a growth of 4 turns 44 into 48.
	dst->size = (u16)(origsize + grow);
	*size += grow;
	*dstptr = (char *)*dstptr + dst->size;
}

// One record of the kernel blob to the caller in the 32-bit layout.
template <typename H, typename T>
int xt_ext_to_user(const H *h, const T *ext, user_out<char> *dstptr, unsigned int *size)
{
	// The growth is subtracted here, the reverse of xt_ext_from_user.
	int grow = xt_growth(ext);
	H out;
	memcpy(&out, h, sizeof(out));
	out.size = (u16)(h->size - grow);
	// The name comes from the extension, and clearing the field first leaves zeros behind the
	// terminator instead of bytes from the kernel's header.
	memset(out.name, 0, sizeof(out.name));
	strlcpy(out.name, ext->name, sizeof(out.name));
	// Any failed copy returns before the cursor and size are changed, though part of the record
	// may already have reached the caller.
	if (copy_to(*dstptr, (const char *)&out, sizeof(out)))
		return -EFAULT;
	user_out<char> data = dstptr->at(sizeof(out));
	if (ext->compat_to_user) {
		// A non-zero result from the hook counts as a failed copy, whatever its value.
		if (ext->compat_to_user(data, h + 1))
			return -EFAULT;
	} else if (copy_to(data, (const char *)(h + 1), out.size - sizeof(out))) {
		return -EFAULT;
	}
	*size -= grow;
	*dstptr = dstptr->at(out.size);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

void xt_compat_lock(u8 af) { mutex_lock(&xt_families[af].compat_lock); }
EXPORT_SYMBOL(xt_compat_lock);
void xt_compat_unlock(u8 af) { mutex_unlock(&xt_families[af].compat_lock); }
EXPORT_SYMBOL(xt_compat_unlock);

// Adds at the head, so the list is not sorted by offset; the sum in xt_compat_calc_jump does not
// depend on the order.
int xt_compat_add_offset(u8 af, unsigned int offset, short delta)
{
	auto *rec = (struct compat_offset *)kmalloc(sizeof(struct compat_offset), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	rec->offset = offset;
	rec->delta = delta;
	rec->next = xt_families[af].compat_offsets;
	xt_families[af].compat_offsets = rec;
	return 0;
}
EXPORT_SYMBOL(xt_compat_add_offset);

// Gives the total growth of the rules that start before the offset. With records 0:8, 216:4 and
// 388:4, offset 216 yields 8 and offset 217 yields 12. An empty list yields 0.
short xt_compat_calc_jump(u8 af, unsigned int offset)
{
	short delta = 0;
	for (struct compat_offset *rec = xt_families[af].compat_offsets; rec; rec = rec->next) {
		if (rec->offset < offset)
			delta = (short)(delta + rec->delta);
	}
	return delta;
}
EXPORT_SYMBOL(xt_compat_calc_jump);

void xt_compat_flush_offsets(u8 af)
{
	struct compat_offset *rec = xt_families[af].compat_offsets;
	while (rec) {
		// The link is read before the record is freed, as it lies inside that memory.
		struct compat_offset *next = rec->next;
		kfree(rec);
		rec = next;
	}
	// Without this reset the next sum would walk freed records.
	xt_families[af].compat_offsets = nullptr;
}
EXPORT_SYMBOL(xt_compat_flush_offsets);

int xt_compat_match_offset(const struct xt_match *match) { return xt_growth(match); }
EXPORT_SYMBOL(xt_compat_match_offset);
int xt_compat_target_start(const struct xt_target *target) { return xt_growth(target); }
EXPORT_SYMBOL(xt_compat_target_start);

// Always returns 0; the converter behind it reports no errors.
int xt_compat_match_from_user(struct ipt_rule_match *m, void **dstptr, unsigned int *size)
{
	xt_ext_from_user(m, xt_ext_match(m), dstptr, size);
	return 0;
}
EXPORT_SYMBOL(xt_compat_match_from_user);

void xt_compat_target_from_user(struct ipt_rule_target *t, void **dstptr, unsigned int *size)
{
	xt_ext_from_user(t, xt_ext_target(t), dstptr, size);
}
EXPORT_SYMBOL(xt_compat_target_from_user);

// Returns 0 or -EFAULT, and on success leaves dstptr just behind the record written.
int xt_compat_match_to_user(const struct ipt_rule_match *m, user_out<char> *dstptr, unsigned int *size)
{
	return xt_ext_to_user(m, xt_ext_match(m), dstptr, size);
}
EXPORT_SYMBOL(xt_compat_match_to_user);

int xt_compat_target_to_user(const struct ipt_rule_target *t, user_out<char> *dstptr, unsigned int *size)
{
	return xt_ext_to_user(t, xt_ext_target(t), dstptr, size);
}
EXPORT_SYMBOL(xt_compat_target_to_user);

EXTERN_C_END
