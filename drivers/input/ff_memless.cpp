// Force feedback for devices that can only be told how hard to vibrate
// now: 16 effects timed here on a timer (delay, length, repetitions,
// attack and fade) and combined into one for the driver's play function
// whenever that changes.
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/timer.h>

namespace {

constexpr int FF_MEMLESS_EFFECTS = 16;
constexpr unsigned long FF_UPDATE_RATE_MS = 50;

constexpr unsigned long FF_EFFECT_STARTED = 0, FF_EFFECT_PLAYING = 1, FF_EFFECT_ABORTING = 2;

struct ml_effect_state {
	struct ff_effect *effect;
	unsigned long flags;
	int count;
	unsigned long play_at, stop_at, adj_at;
};

struct ml_device {
	void *private_data;
	struct input_dev *dev;
	int (*play_effect)(struct input_dev *dev, void *data, struct ff_effect *effect);
	struct ml_effect_state states[FF_MEMLESS_EFFECTS];
	int gain;
	struct wheel_timer timer;
	// The timer routine takes it too; so does playback, which comes with
	// the device's event lock held and interrupts off.
	irq_spinlock_t timer_lock;
};

// cos(2k degrees) * 256, truncated towards zero.
constexpr s16 fixp_cos_table[46] = {
	256, 255, 255, 254, 253, 252, 250, 248, 246, 243, 240, 237, 233, 230, 226, 221,
	217, 212, 207, 201, 196, 190, 184, 177, 171, 164, 157, 150, 143, 135, 128, 120,
	112, 104, 95, 87, 79, 70, 61, 53, 44, 35, 26, 17, 8, 0};

int fixp_cos(unsigned int degrees)
{
	unsigned int quadrant = (degrees / 90) & 3;
	unsigned int i = degrees % 90;
	if (quadrant == 1 || quadrant == 3)
		i = 90 - i;
	i >>= 1;
	int ret = fixp_cos_table[i];
	return quadrant == 1 || quadrant == 2 ? -ret : ret;
}

int fixp_sin(unsigned int degrees) { return -fixp_cos(degrees + 90); }

const struct ff_envelope *get_envelope(const struct ff_effect *effect)
{
	switch (effect->type) {
	case FF_PERIODIC:
		return &effect->u.periodic.envelope;
	case FF_CONSTANT:
		return &effect->u.constant.envelope;
	}
	return nullptr;
}

unsigned long ms(unsigned long m) { return msecs_to_jiffies((unsigned int)m); }

// The next time the state needs a look, or 0 when it has none.
unsigned long calculate_next_time(struct ml_effect_state *state)
{
	const struct ff_envelope *envelope = get_envelope(state->effect);
	if (envelope && envelope->attack_length) {
		unsigned long attack_stop = state->play_at + ms(envelope->attack_length);
		if (time_before(state->adj_at, attack_stop))
			return state->adj_at + ms(FF_UPDATE_RATE_MS);
	}
	if (state->effect->replay.length) {
		if (envelope && envelope->fade_length) {
			unsigned long fade_start = state->stop_at - ms(envelope->fade_length);
			if (time_before(state->adj_at, fade_start))
				return fade_start;
			unsigned long next_fade = state->adj_at + ms(FF_UPDATE_RATE_MS);
			if (time_before(next_fade, state->stop_at))
				return next_fade;
		}
		return state->stop_at;
	}
	return state->play_at;
}

void ml_schedule_timer(struct ml_device *ml)
{
	unsigned long now = jiffies, earliest = 0;
	int events = 0;
	for (auto &state : ml->states) {
		if (!test_bit(FF_EFFECT_STARTED, &state.flags))
			continue;
		unsigned long next_at = test_bit(FF_EFFECT_PLAYING, &state.flags) ? calculate_next_time(&state)
										  : state.play_at;
		if (time_before(next_at, now))
			continue;
		if (++events == 1 || time_before(next_at, earliest))
			earliest = next_at;
	}
	if (!events)
		del_timer(&ml->timer);
	else
		mod_timer(&ml->timer, earliest);
}

int apply_envelope(struct ml_effect_state *state, int value, const struct ff_envelope *envelope)
{
	struct ff_effect *effect = state->effect;
	unsigned long now = jiffies;
	int time_from_level, time_of_envelope, envelope_level;
	if (envelope->attack_length && time_before(now, state->play_at + ms(envelope->attack_length))) {
		time_from_level = (int)jiffies_to_msecs(now - state->play_at);
		time_of_envelope = envelope->attack_length;
		envelope_level = (s16)envelope->attack_level;
	} else if (envelope->fade_length && effect->replay.length &&
		   time_after(now, state->stop_at - ms(envelope->fade_length)) && time_before(now, state->stop_at)) {
		time_from_level = (int)jiffies_to_msecs(state->stop_at - now);
		time_of_envelope = envelope->fade_length;
		envelope_level = (s16)envelope->fade_level;
	} else {
		return value;
	}
	int difference = (value < 0 ? -value : value) - envelope_level;
	difference = difference * time_from_level / time_of_envelope;
	int result = envelope_level + difference;
	return value < 0 ? -result : result;
}

int get_compatible_type(struct ff_device *ff, int effect_type)
{
	if (test_bit((unsigned long)effect_type, ff->ffbit))
		return effect_type;
	if (effect_type == FF_PERIODIC && test_bit(FF_RUMBLE, ff->ffbit))
		return FF_RUMBLE;
	printk(KERN_ERR "ff-memless: invalid type in get_compatible_type()\n");
	return 0;
}

int clamp_to(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void ml_combine_effects(struct ff_effect *effect, struct ml_effect_state *state, int gain)
{
	struct ff_effect *new_effect = state->effect;
	switch (new_effect->type) {
	case FF_CONSTANT: {
		unsigned int i = new_effect->direction * 360 / 0xffff;
		int level = (s16)apply_envelope(state, new_effect->u.constant.level, &new_effect->u.constant.envelope);
		level >>= 8; // the arithmetic shift keeps the sign
		int x = ((fixp_sin(i) * level) >> 8) * gain / 0xffff;
		int y = ((-fixp_cos(i) * level) >> 8) * gain / 0xffff;
		effect->u.ramp.start_level = (s16)clamp_to(effect->u.ramp.start_level + x, -0x80, 0x7f);
		effect->u.ramp.end_level = (s16)clamp_to(effect->u.ramp.end_level + y, -0x80, 0x7f);
		break;
	}
	case FF_RUMBLE: {
		unsigned int strong = (unsigned int)new_effect->u.rumble.strong_magnitude * (unsigned int)gain / 0xffff;
		unsigned int weak = (unsigned int)new_effect->u.rumble.weak_magnitude * (unsigned int)gain / 0xffff;
		effect->u.rumble.strong_magnitude = (u16)min(strong + effect->u.rumble.strong_magnitude, 0xffffu);
		effect->u.rumble.weak_magnitude = (u16)min(weak + effect->u.rumble.weak_magnitude, 0xffffu);
		break;
	}
	case FF_PERIODIC: {
		int i = apply_envelope(state, new_effect->u.periodic.magnitude, &new_effect->u.periodic.envelope);
		unsigned int m = (unsigned int)(i < 0 ? -i : i) * (unsigned int)gain / 0x7fff;
		effect->u.rumble.strong_magnitude = (u16)min(m + effect->u.rumble.strong_magnitude, 0xffffu);
		effect->u.rumble.weak_magnitude = (u16)min(m + effect->u.rumble.weak_magnitude, 0xffffu);
		break;
	}
	default:
		printk(KERN_ERR "ff-memless: invalid type in ml_combine_effects()\n");
		break;
	}
}

// One combined effect of the states not yet handled that share a type;
// the others wait for the next call. False when none took part.
bool ml_get_combo_effect(struct ml_device *ml, unsigned long *effect_handled, struct ff_effect *combo_effect)
{
	memset(combo_effect, 0, sizeof(struct ff_effect));
	for (int i = 0; i < FF_MEMLESS_EFFECTS; i++) {
		if (__test_and_set_bit((unsigned long)i, effect_handled))
			continue;
		struct ml_effect_state *state = &ml->states[i];
		struct ff_effect *effect = state->effect;
		if (!test_bit(FF_EFFECT_STARTED, &state->flags))
			continue;
		if (time_before(jiffies, state->play_at))
			continue;
		int effect_type = get_compatible_type(ml->dev->ff, effect->type);
		if (combo_effect->type != effect_type) {
			if (combo_effect->type != 0) {
				__clear_bit((unsigned long)i, effect_handled);
				continue;
			}
			combo_effect->type = (u16)effect_type;
		}
		if (__test_and_clear_bit(FF_EFFECT_ABORTING, &state->flags)) {
			__clear_bit(FF_EFFECT_PLAYING, &state->flags);
			__clear_bit(FF_EFFECT_STARTED, &state->flags);
		} else if (effect->replay.length && time_after_eq(jiffies, state->stop_at)) {
			__clear_bit(FF_EFFECT_PLAYING, &state->flags);
			if (--state->count <= 0) {
				__clear_bit(FF_EFFECT_STARTED, &state->flags);
			} else {
				state->play_at = jiffies + ms(effect->replay.delay);
				state->stop_at = state->play_at + ms(effect->replay.length);
			}
		} else {
			__set_bit(FF_EFFECT_PLAYING, &state->flags);
			state->adj_at = jiffies;
			ml_combine_effects(combo_effect, state, ml->gain);
		}
	}
	return combo_effect->type != 0;
}

void ml_play_effects(struct ml_device *ml)
{
	struct ff_effect effect;
	unsigned long handled = 0;
	while (ml_get_combo_effect(ml, &handled, &effect))
		ml->play_effect(ml->dev, ml->private_data, &effect);
	ml_schedule_timer(ml);
}

void ml_effect_timer(unsigned long timer_data)
{
	auto *dev = reinterpret_cast<struct input_dev *>(timer_data);
	auto *ml = static_cast<struct ml_device *>(dev->ff->private_data);
	irqsave_guard g(ml->timer_lock);
	ml_play_effects(ml);
}

void ml_start(struct ml_effect_state *state)
{
	state->play_at = jiffies + ms(state->effect->replay.delay);
	state->stop_at = state->play_at + ms(state->effect->replay.length);
	state->adj_at = state->play_at;
}

void ml_ff_set_gain(struct input_dev *dev, u16 gain)
{
	auto *ml = static_cast<struct ml_device *>(dev->ff->private_data);
	irqsave_guard g(ml->timer_lock);
	ml->gain = gain;
	for (auto &state : ml->states)
		__clear_bit(FF_EFFECT_PLAYING, &state.flags);
	ml_play_effects(ml);
}

int ml_ff_playback(struct input_dev *dev, int effect_id, int value)
{
	auto *ml = static_cast<struct ml_device *>(dev->ff->private_data);
	struct ml_effect_state *state = &ml->states[effect_id];
	irqsave_guard g(ml->timer_lock);
	if (value > 0) {
		__set_bit(FF_EFFECT_STARTED, &state->flags);
		state->count = value;
		ml_start(state);
		ml_schedule_timer(ml);
	} else {
		if (test_bit(FF_EFFECT_PLAYING, &state->flags))
			__set_bit(FF_EFFECT_ABORTING, &state->flags);
		else
			__clear_bit(FF_EFFECT_STARTED, &state->flags);
		ml_play_effects(ml);
	}
	return 0;
}

int ml_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *)
{
	auto *ml = static_cast<struct ml_device *>(dev->ff->private_data);
	struct ml_effect_state *state = &ml->states[effect->id];
	irqsave_guard g(ml->timer_lock);
	if (test_bit(FF_EFFECT_STARTED, &state->flags)) {
		__clear_bit(FF_EFFECT_PLAYING, &state->flags);
		ml_start(state);
		ml_schedule_timer(ml);
	}
	return 0;
}

// The timer may still be armed for a playing effect: stop it, and wait
// for a run in progress, before the record goes.
void ml_ff_destroy(struct ff_device *ff)
{
	auto *ml = static_cast<struct ml_device *>(ff->private_data);
	del_timer_sync(&ml->timer);
	kfree(ml->private_data);
}

} // namespace

extern "C" int input_ff_create_memless(struct input_dev *dev, void *data,
				       int (*play_effect)(struct input_dev *, void *, struct ff_effect *))
{
	auto *ml = static_cast<struct ml_device *>(kzalloc(sizeof(struct ml_device), GFP_KERNEL));
	if (!ml)
		return -ENOMEM;
	ml->dev = dev;
	ml->private_data = data;
	ml->play_effect = play_effect;
	ml->gain = 0xffff;
	irq_spin_lock_init(&ml->timer_lock);
	init_timer(&ml->timer);
	ml->timer.function = ml_effect_timer;
	ml->timer.data = reinterpret_cast<unsigned long>(dev);
	__set_bit(FF_GAIN, dev->ffbit);
	if (int error = input_ff_create(dev, FF_MEMLESS_EFFECTS); error) {
		kfree(ml);
		return error;
	}
	struct ff_device *ff = dev->ff;
	ff->private_data = ml;
	ff->upload = ml_ff_upload;
	ff->playback = ml_ff_playback;
	ff->set_gain = ml_ff_set_gain;
	ff->destroy = ml_ff_destroy;
	if (test_bit(FF_RUMBLE, ff->ffbit)) {
		__set_bit(FF_PERIODIC, dev->ffbit);
		__set_bit(FF_SINE, dev->ffbit);
		__set_bit(FF_SQUARE, dev->ffbit);
		__set_bit(FF_TRIANGLE, dev->ffbit);
	}
	for (int i = 0; i < FF_MEMLESS_EFFECTS; i++)
		ml->states[i].effect = &ff->effects[i];
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_create_memless);
