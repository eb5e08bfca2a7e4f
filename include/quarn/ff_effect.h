#pragma once
// Force-feedback effect records as the memoryless layer hands them to a
// device's play function. Only what the HID force-feedback drivers read;
// the force-feedback core owns the full records.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct input_dev;

#define FF_RUMBLE 0x50
#define FF_PERIODIC 0x51
#define FF_CONSTANT 0x52
#define FF_SPRING 0x53
#define FF_FRICTION 0x54
#define FF_DAMPER 0x55
#define FF_INERTIA 0x56
#define FF_RAMP 0x57

struct ff_envelope {
	u16 attack_length;
	u16 attack_level;
	u16 fade_length;
	u16 fade_level;
};

struct ff_trigger {
	u16 button;
	u16 interval;
};

struct ff_replay {
	u16 length;
	u16 delay;
};

struct ff_constant_effect {
	s16 level;
	struct ff_envelope envelope;
};

struct ff_ramp_effect {
	s16 start_level;
	s16 end_level;
	struct ff_envelope envelope;
};

struct ff_condition_effect {
	u16 right_saturation;
	u16 left_saturation;
	s16 right_coeff;
	s16 left_coeff;
	u16 deadband;
	s16 center;
};

struct ff_periodic_effect {
	u16 waveform;
	u16 period;
	s16 magnitude;
	s16 offset;
	u16 phase;
	struct ff_envelope envelope;
	u32 custom_len;
	s16 *custom_data;
};

struct ff_rumble_effect {
	u16 strong_magnitude;
	u16 weak_magnitude;
};

struct ff_effect {
	u16 type;
	s16 id;
	u16 direction;
	struct ff_trigger trigger;
	struct ff_replay replay;
	union {
		struct ff_constant_effect constant;
		struct ff_ramp_effect ramp;
		struct ff_periodic_effect periodic;
		struct ff_condition_effect condition[2];
		struct ff_rumble_effect rumble;
	} u;
};

EXTERN_C_BEGIN
// A memoryless device for dev: the layer runs the effects and calls play
// with the one combined effect whenever the output must change; data is
// freed with the device's effect store. 0 or a negated error.
int input_ff_create_memless(struct input_dev *dev, void *data,
			    int (*play)(struct input_dev *dev, void *data, struct ff_effect *effect));
EXTERN_C_END
