// How an input device shows itself: its sysfs files (texts, ids,
// capability bitmaps, modalias), its hot-plug variables, and the bitmap
// and modalias texts that /proc/bus/input shares.
#include "input_internal.h"
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/sysfs.h>

namespace {

// Text appended within a buffer of size bytes; len counts what the whole
// text needs, as snprintf does, so a short buffer is seen by the caller.
struct text_out {
	char *buf;
	int size;
	// Grows past size when the text is cut, so len < size means that all of it fitted together
	// with its NUL.
	int len;
	void add(const char *fmt, ...) __printf(2, 3)
	{
		va_list ap;
		va_start(ap, fmt);
		// Once len has reached size, vsnprintf gets a null buffer of size 0 and only counts. With
		// size 8 and len 5, a piece of 6 characters gets 3 bytes, two characters and the NUL, and
		// len becomes 11.
		const int room = len < size ? size - len : 0;
		len += vsnprintf(room ? buf + len : nullptr, (size_t)room, fmt, ap);
		va_end(ap);
	}
};

void bitmap_text(text_out &out, const unsigned long *bm, unsigned int max)
{
	// The index of the last word: max 127 gives (127 + 63) / 64 - 1 = 1. Zero words are skipped
	// downwards, but i stops at 0, so an empty bitmap still prints 0. With bm[1] = 3 and bm[0] = 0
	// the text is "3 0".
	int i = (int)((max + 63) / 64) - 1;
	while (i > 0 && !bm[i])
		i--;
	for (; i >= 0; i--)
		out.add(i ? "%lx " : "%lx", bm[i]);
}

// The letter, then every set code from first up to but not including last.
void modalias_bits(text_out &out, char letter, const unsigned long *bm, unsigned int first, unsigned int last)
{
	out.add("%c", letter);
	for (unsigned int i = first; i < last; i++)
		if (test_bit(i, bm))
			out.add("%X,", i);
}

} // namespace

extern "C" int input_bitmap_text(char *buf, int size, const unsigned long *bm, unsigned int max)
{
	text_out out{buf, size, 0};
	// Leaves a valid empty string if nothing is appended; with size 0 the buffer is not touched.
	if (size > 0)
		buf[0] = 0;
	bitmap_text(out, bm, max);
	return out.len;
}

extern "C" int input_modalias(char *buf, int size, const struct input_dev *dev)
{
	text_out out{buf, size, 0};
	if (size > 0)
		buf[0] = 0;
	// Ids have a fixed width, and each bitmap gets its letter even when it is empty. Bustype 0x11,
	// vendor 1, product 1, version 0xab41 and event types 0 and 1 begin
	// "input:b0011v0001p0001eAB41-e0,1,k".
	out.add("input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version);
	modalias_bits(out, 'e', dev->evbit, 0, EV_MAX);
	// Key codes below 0x71 are left out: a device with codes 0x1e and 0x74 gives "k74,".
	modalias_bits(out, 'k', dev->keybit, 0x71, KEY_MAX);
	modalias_bits(out, 'r', dev->relbit, 0, REL_MAX);
	modalias_bits(out, 'a', dev->absbit, 0, ABS_MAX);
	modalias_bits(out, 'm', dev->mscbit, 0, MSC_MAX);
	modalias_bits(out, 'l', dev->ledbit, 0, LED_MAX);
	modalias_bits(out, 's', dev->sndbit, 0, SND_MAX);
	modalias_bits(out, 'f', dev->ffbit, 0, FF_MAX);
	modalias_bits(out, 'w', dev->swbit, 0, SW_MAX);
	return out.len;
}

namespace {

// A page of text ended by a newline, cut to the page.
ssize_t page_text(char *buf, int len)
{
	constexpr int page = 4096;
	// len may be the length the text needed, not the one written. The callers print with a limit
	// of 4095, so a needed length of 5000 becomes 4094: the newline replaces the NUL there, the
	// new NUL takes byte 4095, and 4095 is returned.
	if (len > page - 2)
		len = page - 2;
	buf[len] = '\n';
	buf[len + 1] = 0;
	return len + 1;
}

ssize_t show_text(char *buf, const char *text) { return page_text(buf, snprintf(buf, 4095, "%s", text ? text : "")); }

ssize_t name_show(struct device *d, struct device_attribute *, char *buf) { return show_text(buf, to_input_dev(d)->name); }
ssize_t phys_show(struct device *d, struct device_attribute *, char *buf) { return show_text(buf, to_input_dev(d)->phys); }
ssize_t uniq_show(struct device *d, struct device_attribute *, char *buf) { return show_text(buf, to_input_dev(d)->uniq); }
ssize_t modalias_show(struct device *d, struct device_attribute *, char *buf)
{
	return page_text(buf, input_modalias(buf, 4095, to_input_dev(d)));
}

DEVICE_ATTR(name, 0444, name_show, nullptr);
DEVICE_ATTR(phys, 0444, phys_show, nullptr);
DEVICE_ATTR(uniq, 0444, uniq_show, nullptr);
DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);
struct attribute *input_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
				       &dev_attr_modalias.attr, nullptr};
const struct attribute_group input_dev_attr_group = {.attrs = input_dev_attrs};

// Makes a show function and a read-only attribute for one id field. The argument is pasted into
// the names and must be a member of the device's id; the value 0x11 shows as 0011.
#define INPUT_ID_ATTR(field)                                                             \
	ssize_t id_##field##_show(struct device *d, struct device_attribute *, char *buf) \
	{                                                                                \
		return snprintf(buf, 4096, "%04x\n", to_input_dev(d)->id.field);         \
	}                                                                                \
	struct device_attribute dev_attr_id_##field = __ATTR(field, 0444, id_##field##_show, nullptr);
INPUT_ID_ATTR(bustype)
INPUT_ID_ATTR(vendor)
INPUT_ID_ATTR(product)
INPUT_ID_ATTR(version)
struct attribute *input_id_attrs[] = {&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr,
				      &dev_attr_id_product.attr, &dev_attr_id_version.attr, nullptr};
// A named group becomes a subdirectory, so these files are id/bustype and so on, while the unnamed
// group above lands in the device's own directory.
const struct attribute_group input_id_attr_group = {.name = "id", .attrs = input_id_attrs};

// The first argument names the file, the function and, with "bit" added, the device member: ev
// reads evbit. A new bitmap also needs its entry in input_cap_attrs.
#define INPUT_CAP_ATTR(bm, max)                                                          \
	ssize_t cap_##bm##_show(struct device *d, struct device_attribute *, char *buf)   \
	{                                                                                \
		return page_text(buf, input_bitmap_text(buf, 4095, to_input_dev(d)->bm##bit, max)); \
	}                                                                                \
	struct device_attribute dev_attr_cap_##bm = __ATTR(bm, 0444, cap_##bm##_show, nullptr);
INPUT_CAP_ATTR(ev, EV_MAX)
INPUT_CAP_ATTR(key, KEY_MAX)
INPUT_CAP_ATTR(rel, REL_MAX)
INPUT_CAP_ATTR(abs, ABS_MAX)
INPUT_CAP_ATTR(msc, MSC_MAX)
INPUT_CAP_ATTR(led, LED_MAX)
INPUT_CAP_ATTR(snd, SND_MAX)
INPUT_CAP_ATTR(ff, FF_MAX)
INPUT_CAP_ATTR(sw, SW_MAX)
struct attribute *input_cap_attrs[] = {&dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
				       &dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
				       &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,  &dev_attr_cap_sw.attr,
				       nullptr};
const struct attribute_group input_cap_attr_group = {.name = "capabilities", .attrs = input_cap_attrs};

const struct attribute_group *input_dev_attr_groups[] = {&input_dev_attr_group, &input_id_attr_group,
							 &input_cap_attr_group, nullptr};

// One bitmap variable; -ENOMEM when it does not fit the event's buffer.
int add_bitmap_var(struct uevent_env *env, const char *name, const unsigned long *bm, unsigned int max)
{
	char text[INPUT_BITMAP_WORDS(KEY_MAX) * 17 + 1];
	(void)input_bitmap_text(text, sizeof(text), bm, max);
	return add_uevent_var(env, "%s=%s", name, text);
}

} // namespace

const struct device_type input_dev_type = {
	.groups = input_dev_attr_groups,
	.uevent = input_dev_uevent,
	.release = input_dev_release,
};

extern "C" int input_dev_uevent(struct device *device, struct uevent_env *env)
{
	struct input_dev *dev = to_input_dev(device);
	// The first variable that fails ends the function with its error. Texts the device lacks are
	// left out here, whereas sysfs shows them as empty lines.
	if (int err = add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
				     dev->id.version))
		return err;
	if (dev->name)
		if (int err = add_uevent_var(env, "NAME=\"%s\"", dev->name))
			return err;
	if (dev->phys)
		if (int err = add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
			return err;
	if (dev->uniq)
		if (int err = add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
			return err;
	if (int err = add_bitmap_var(env, "EV", dev->evbit, EV_MAX))
		return err;
	struct {
		unsigned int type;
		const char *name;
		const unsigned long *bm;
		unsigned int max;
	} const rows[] = {
		{EV_KEY, "KEY", dev->keybit, KEY_MAX}, {EV_REL, "REL", dev->relbit, REL_MAX},
		{EV_ABS, "ABS", dev->absbit, ABS_MAX}, {EV_MSC, "MSC", dev->mscbit, MSC_MAX},
		{EV_LED, "LED", dev->ledbit, LED_MAX}, {EV_SND, "SND", dev->sndbit, SND_MAX},
		{EV_FF, "FF", dev->ffbit, FF_MAX},     {EV_SW, "SW", dev->swbit, SW_MAX},
	};
	for (const auto &r : rows)
		if (test_bit(r.type, dev->evbit))
			if (int err = add_bitmap_var(env, r.name, r.bm, r.max))
				return err;
	// On the heap rather than the stack, as the alias may take up the size of a whole event
	// buffer.
	char *alias = static_cast<char *>(kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL));
	if (!alias)
		return -ENOMEM;
	int err = -ENOMEM;
	// A returned length equal to the size already means that the NUL displaced a character, hence
	// the strict comparison. A cut alias could match the wrong modules, so it is not sent and the
	// event fails with -ENOMEM.
	if (input_modalias(alias, UEVENT_BUFFER_SIZE, dev) < UEVENT_BUFFER_SIZE)
		err = add_uevent_var(env, "MODALIAS=%s", alias);
	kfree(alias);
	return err;
}
