// The force-feedback store of a device: uploaded effects with the open
// file owning each, checked and converted before the driver sees them;
// play, stop, gain and autocentre arrive as EV_FF events.
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Access to slot id for file (null: any owner will do).
int check_effect_access(struct ff_device *ff, int effect_id, struct file *file)
{
	// The range is tested first because the id indexes the owner array. A slot without an owner is
	// free, so naming it is as invalid as an id out of range.
	if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
		return -EINVAL;
	if (file && ff->effect_owners[effect_id] != file)
		return -EACCES;
	return 0;
}

// An update may change an effect's parameters but not its kind: a sine cannot become a square wave
// in the same slot.
bool check_effects_compatible(const struct ff_effect *e1, const struct ff_effect *e2)
{
	return e1->type == e2->type && (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

// A rumble on a device that only has periodic plays as a sine.
int compat_effect(struct ff_device *ff, struct ff_effect *effect)
{
	if (effect->type != FF_RUMBLE || !test_bit(FF_PERIODIC, ff->ffbit))
		return -EINVAL;
	// Worked out before the periodic part is cleared, since both share the union u. At full
	// strength 65535 / 3 + 65535 / 6 = 21845 + 10922 = 32767, exactly the largest signed 16-bit
	// magnitude.
	int magnitude = effect->u.rumble.strong_magnitude / 3 + effect->u.rumble.weak_magnitude / 6;
	effect->type = FF_PERIODIC;
	effect->u.periodic = {};
	effect->u.periodic.waveform = FF_SINE;
	effect->u.periodic.period = 50;
	effect->u.periodic.magnitude = (s16)(magnitude > 0x7fff ? 0x7fff : magnitude);
	return 0;
}

// Both callers hold ff->mutex, which keeps uploads and other erasures out.
int erase_effect(struct input_dev *dev, int effect_id, struct file *file)
{
	struct ff_device *ff = dev->ff;
	if (int error = check_effect_access(ff, effect_id, file); error)
		return error;
	{
		// Stops the effect and clears the owner under one lock, so no play event can slip in
		// between and restart it.
		irqsave_guard g(dev->event_lock);
		ff->playback(dev, effect_id, 0);
		ff->effect_owners[effect_id] = nullptr;
	}
	// Called without the spinlock, so the driver may sleep. If it fails, file is put back as the
	// slot's owner.
	if (ff->erase) {
		if (int error = ff->erase(dev, effect_id); error) {
			irqsave_guard g(dev->event_lock);
			ff->effect_owners[effect_id] = file;
			return error;
		}
	}
	return 0;
}

int flush_effects(struct input_dev *dev, struct file *file)
{
	struct ff_device *ff = dev->ff;
	mutex_guard g(ff->mutex);
	// Goes through every slot and ignores the errors: free slots and other files' effects are
	// refused by the access check and stay as they are.
	for (int i = 0; i < ff->max_effects; i++)
		(void)erase_effect(dev, i, file);
	return 0;
}

bool type_supported(struct input_dev *dev, const struct ff_effect *effect)
{
	// The range is checked before the type is used as a bit number.
	if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !test_bit(effect->type, dev->ffbit))
		return false;
	if (effect->type == FF_PERIODIC)
		return effect->u.periodic.waveform >= FF_WAVEFORM_MIN &&
		       effect->u.periodic.waveform <= FF_WAVEFORM_MAX && test_bit(effect->u.periodic.waveform, dev->ffbit);
	return true;
}

// Takes the slot for the upload; *old is the effect it replaces, if any.
int choose_slot(struct ff_device *ff, struct ff_effect *effect, struct file *file, struct ff_effect **old)
{
	// An id of -1 asks for the lowest free slot: with owners {A, null, B} it becomes 1. The slot
	// is not marked as taken yet, so a failed upload leaves it free.
	if (effect->id == -1) {
		int id = 0;
		while (id < ff->max_effects && ff->effect_owners[id])
			id++;
		if (id >= ff->max_effects)
			return -ENOSPC;
		effect->id = (s16)id;
		*old = nullptr;
		return 0;
	}
	if (int error = check_effect_access(ff, effect->id, file); error)
		return error;
	*old = &ff->effects[effect->id];
	return check_effects_compatible(effect, *old) ? 0 : -EINVAL;
}

} // namespace

extern "C" int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file)
{
	struct ff_device *ff = dev->ff;
	if (!test_bit(EV_FF, dev->evbit))
		return -ENOSYS;
	if (!type_supported(dev, effect))
		return -EINVAL;
	// A rumble can pass the check above and still be missing here, because input_ff_create adds it
	// to the device's bits alone. It is then rewritten in place, so the caller's effect changes
	// too.
	if (!test_bit(effect->type, ff->ffbit))
		if (int error = compat_effect(ff, effect); error)
			return error;
	mutex_guard g(ff->mutex);
	struct ff_effect *old;
	if (int error = choose_slot(ff, effect, file, &old); error)
		return error;
	if (int error = ff->upload(dev, effect, old); error)
		return error;
	// The copy and its owner are stored together once the driver has accepted the effect. Until a
	// new slot has an owner, play events for it are refused.
	irqsave_guard lock(dev->event_lock);
	ff->effects[effect->id] = *effect;
	ff->effect_owners[effect->id] = file;
	return 0;
}
EXPORT_SYMBOL(input_ff_upload);

extern "C" int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file)
{
	if (!test_bit(EV_FF, dev->evbit))
		return -ENOSYS;
	mutex_guard g(dev->ff->mutex);
	return erase_effect(dev, effect_id, file);
}
EXPORT_SYMBOL(input_ff_erase);

extern "C" int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct ff_device *ff = dev->ff;
	if (type != EV_FF)
		return 0;
	switch (code) {
	case FF_GAIN:
		// The cast turns negative values into huge ones, so one comparison rejects both ends: -1
		// becomes 0xffffffff. Values out of range are ignored without an error.
		if (test_bit(FF_GAIN, dev->ffbit) && (unsigned int)value <= 0xffff)
			ff->set_gain(dev, (u16)value);
		break;
	case FF_AUTOCENTER:
		if (test_bit(FF_AUTOCENTER, dev->ffbit) && (unsigned int)value <= 0xffff)
			ff->set_autocenter(dev, (u16)value);
		break;
	default:
		// Other codes are effect ids, and a value of 0 stops the effect. No file is known here, so
		// ownership is not checked.
		if (check_effect_access(ff, (int)code, nullptr) == 0)
			ff->playback(dev, (int)code, value);
		break;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_event);

extern "C" int input_ff_create(struct input_dev *dev, int max_effects)
{
	if (max_effects <= 0) {
		printk(KERN_ERR "ff-core: cannot allocate device without any effects\n");
		return -EINVAL;
	}
	// The owner array follows the structure in the same allocation, and zeroing it marks every
	// slot free.
	size_t size = sizeof(struct ff_device) + (size_t)max_effects * sizeof(struct file *);
	auto *ff = static_cast<struct ff_device *>(kzalloc(size, GFP_KERNEL));
	if (!ff)
		return -ENOMEM;
	ff->effects = static_cast<struct ff_effect *>(kcalloc((size_t)max_effects, sizeof(struct ff_effect), GFP_KERNEL));
	if (!ff->effects) {
		kfree(ff);
		return -ENOMEM;
	}
	ff->max_effects = max_effects;
	mutex_init(&ff->mutex);
	dev->ff = ff;
	dev->flush = flush_effects;
	dev->event = input_ff_event;
	__set_bit(EV_FF, dev->evbit);
	// Copies what the driver declared, so dev->ffbit must be filled in before this call. Rumble is
	// added to the device's bits after the copy; the other way round, uploads would skip the
	// conversion to periodic.
	for (unsigned int i = 0; i <= FF_MAX; i++)
		if (test_bit(i, dev->ffbit))
			__set_bit(i, ff->ffbit);
	// Rumble can be played as periodic.
	if (test_bit(FF_PERIODIC, ff->ffbit))
		__set_bit(FF_RUMBLE, dev->ffbit);
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_create);

extern "C" void input_ff_destroy(struct input_dev *dev)
{
	// With this bit cleared, uploads and erasures return -ENOSYS before they touch dev->ff.
	__clear_bit(EV_FF, dev->evbit);
	struct ff_device *ff = dev->ff;
	if (!ff)
		return;
	// Runs first because the driver may still need private_data, which is then released with kfree
	// and so must be null or come from kmalloc.
	if (ff->destroy)
		ff->destroy(ff);
	kfree(ff->private_data);
	kfree(ff->effects);
	kfree(ff);
	dev->ff = nullptr;
}
EXPORT_SYMBOL_GPL(input_ff_destroy);
