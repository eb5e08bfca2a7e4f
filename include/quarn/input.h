#pragma once
// The input core: devices that produce events (keyboards, pointers),
// handlers that consume them (the console's keyboard, the mouse
// multiplexer), and the handles that join one of each.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/device.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>

// Event types.
#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_REL 0x02
#define EV_ABS 0x03
#define EV_MSC 0x04
#define EV_SW 0x05
#define EV_LED 0x11
#define EV_SND 0x12
#define EV_REP 0x14
#define EV_FF 0x15
#define EV_PWR 0x16
#define EV_MAX 0x1f

// Synchronisation codes.
#define SYN_REPORT 0
#define SYN_CONFIG 1

// The highest code each type accepts.
#define KEY_MAX 0x1ff
#define REL_MAX 0x0f
#define ABS_MAX 0x3f
#define MSC_MAX 0x07
#define SW_MAX 0x0f
#define LED_MAX 0x0f
#define SND_MAX 0x07
#define REP_MAX 0x01
#define FF_MAX 0x7f

// Codes other parts of the system name.
#define REP_DELAY 0
#define REP_PERIOD 1
#define REL_X 0x00
#define REL_Y 0x01
#define REL_HWHEEL 0x06
#define REL_WHEEL 0x08
#define ABS_X 0x00
#define ABS_Y 0x01
#define ABS_PRESSURE 0x18
#define ABS_TOOL_WIDTH 0x1c
#define BTN_MISC 0x100
#define BTN_MOUSE 0x110
#define BTN_LEFT 0x110
#define BTN_RIGHT 0x111
#define BTN_MIDDLE 0x112
#define BTN_TOOL_FINGER 0x145
#define BTN_TOUCH 0x14a

// Bus types of the id.
#define BUS_PCI 0x01
#define BUS_ISAPNP 0x02
#define BUS_USB 0x03
#define BUS_HIL 0x04
#define BUS_BLUETOOTH 0x05
#define BUS_ISA 0x10
#define BUS_I8042 0x11
#define BUS_XTKBD 0x12
#define BUS_RS232 0x13
#define BUS_GAMEPORT 0x14
#define BUS_PARPORT 0x15
#define BUS_HOST 0x19

// The character-device major whose minors go to handlers in blocks of 32.
#define INPUT_MAJOR 13

// Words of a bitmap for codes 0..max, 64 bits a word.
#define INPUT_BITMAP_WORDS(max) (((max) + 64) / 64)

struct ff_device;
struct file;
struct file_operations;

struct input_id {
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
};

struct input_handle;

struct input_dev {
	// Serialises all event processing of the device; taken in interrupts.
	irq_spinlock_t event_lock;
	// Serialises open, close, grab, flush and changes of h_list.
	struct mutex mutex;

	// Set by the driver before registration, constant afterwards:
	const char *name;
	const char *phys;
	const char *uniq;
	struct input_id id;
	unsigned long evbit[INPUT_BITMAP_WORDS(EV_MAX)];
	unsigned long keybit[INPUT_BITMAP_WORDS(KEY_MAX)];
	unsigned long relbit[INPUT_BITMAP_WORDS(REL_MAX)];
	unsigned long absbit[INPUT_BITMAP_WORDS(ABS_MAX)];
	unsigned long mscbit[INPUT_BITMAP_WORDS(MSC_MAX)];
	unsigned long ledbit[INPUT_BITMAP_WORDS(LED_MAX)];
	unsigned long sndbit[INPUT_BITMAP_WORDS(SND_MAX)];
	unsigned long ffbit[INPUT_BITMAP_WORDS(FF_MAX)];
	unsigned long swbit[INPUT_BITMAP_WORDS(SW_MAX)];
	unsigned int keycodemax;
	unsigned int keycodesize; // bytes a slot: 1, 2 or 4; 0 without a table
	void *keycode;
	int (*setkeycode)(struct input_dev *dev, int scancode, int keycode);
	int (*getkeycode)(struct input_dev *dev, int scancode, int *keycode);
	struct ff_device *ff;
	int (*open)(struct input_dev *dev);
	void (*close)(struct input_dev *dev);
	int (*flush)(struct input_dev *dev, struct file *file);
	// Events travelling towards the device (LEDs, sounds, repeat rates).
	int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);
	int absmax[ABS_MAX + 1];
	int absmin[ABS_MAX + 1];
	int absfuzz[ABS_MAX + 1];
	int absflat[ABS_MAX + 1];

	// under event_lock:
	unsigned int repeat_key;
	// Its data is empty when the driver repeats keys by itself.
	struct wheel_timer timer;
	int sync; // the last event passed on was a report
	int abs[ABS_MAX + 1];
	int rep[REP_MAX + 1];
	unsigned long key[INPUT_BITMAP_WORDS(KEY_MAX)];
	unsigned long led[INPUT_BITMAP_WORDS(LED_MAX)];
	unsigned long snd[INPUT_BITMAP_WORDS(SND_MAX)];
	unsigned long sw[INPUT_BITMAP_WORDS(SW_MAX)];

	// under mutex; read under RCU while events pass:
	struct input_handle *grab;
	unsigned int users;
	int going;
	struct list_head h_list;

	// under input_mutex:
	struct list_head node;

	struct device dev; // class "input"; its last reference frees the record
};

static inline struct input_dev *to_input_dev(struct device *d) { return container_of(d, struct input_dev, dev); }

// Bits of input_device_id.flags: which id fields must match.
#define INPUT_DEVICE_ID_MATCH_BUS 1
#define INPUT_DEVICE_ID_MATCH_VENDOR 2
#define INPUT_DEVICE_ID_MATCH_PRODUCT 4
#define INPUT_DEVICE_ID_MATCH_VERSION 8
// Accepted in tables, meaning nothing: the bitmaps are always compared.
#define INPUT_DEVICE_ID_MATCH_EVBIT 0x10
#define INPUT_DEVICE_ID_MATCH_KEYBIT 0x20
#define INPUT_DEVICE_ID_MATCH_RELBIT 0x40
#define INPUT_DEVICE_ID_MATCH_ABSBIT 0x80

// One row of a handler's match or reject table; a table ends at the first
// row whose flags and driver_info are both 0.
struct input_device_id {
	u64 flags;
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
	unsigned long evbit[INPUT_BITMAP_WORDS(EV_MAX)];
	unsigned long keybit[INPUT_BITMAP_WORDS(KEY_MAX)];
	unsigned long relbit[INPUT_BITMAP_WORDS(REL_MAX)];
	unsigned long absbit[INPUT_BITMAP_WORDS(ABS_MAX)];
	unsigned long mscbit[INPUT_BITMAP_WORDS(MSC_MAX)];
	unsigned long ledbit[INPUT_BITMAP_WORDS(LED_MAX)];
	unsigned long sndbit[INPUT_BITMAP_WORDS(SND_MAX)];
	unsigned long ffbit[INPUT_BITMAP_WORDS(FF_MAX)];
	unsigned long swbit[INPUT_BITMAP_WORDS(SW_MAX)];
	u64 driver_info;
};

struct input_handler {
	void *priv;
	// Runs with the device's event_lock held and interrupts off: no sleep.
	void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	// 0 when a handle was made and registered, -ENODEV to decline.
	int (*connect)(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id);
	// Unregisters and frees the handle.
	void (*disconnect)(struct input_handle *handle);
	void (*start)(struct input_handle *handle);
	const struct file_operations *fops;
	int minor; // first of the handler's 32 minors, with fops
	const char *name;
	const struct input_device_id *id_table;
	const struct input_device_id *blacklist; // consulted first
	// under input_mutex:
	struct list_head h_list;
	struct list_head node;
};

struct input_handle {
	void *priv;
	int open; // under the device's mutex
	const char *name;
	struct input_dev *dev;
	struct input_handler *handler;
	struct list_head d_node; // in dev->h_list
	struct list_head h_node; // in handler->h_list
};

EXTERN_C_BEGIN
extern struct dev_class input_class;

// A zeroed device ready for its driver to fill, or null.
struct input_dev *input_allocate_device(void);
// Drops a device that was never registered; null is ignored.
void input_free_device(struct input_dev *dev);
[[nodiscard]] int input_register_device(struct input_dev *dev);
// Reports the keys still down, disconnects the handlers and drops the
// registration's reference (which usually frees the device).
void input_unregister_device(struct input_dev *dev);

[[nodiscard]] int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
[[nodiscard]] int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);

[[nodiscard]] int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);
[[nodiscard]] int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
[[nodiscard]] int input_flush_device(struct input_handle *handle, struct file *file);

// From drivers: an event the device produced.
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
// From handlers: an event sent towards the device.
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value);
void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
[[nodiscard]] int input_get_keycode(struct input_dev *dev, int scancode, int *keycode);
[[nodiscard]] int input_set_keycode(struct input_dev *dev, int scancode, int keycode);

// Frees the force-feedback store of a device being released.
void input_ff_destroy(struct input_dev *dev);
EXTERN_C_END

static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_KEY, code, !!value);
}
static inline void input_report_rel(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_REL, code, value);
}
static inline void input_report_abs(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_ABS, code, value);
}
static inline void input_sync(struct input_dev *dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }

static inline void input_set_abs_params(struct input_dev *dev, int axis, int min, int max, int fuzz, int flat)
{
	dev->absmin[axis] = min;
	dev->absmax[axis] = max;
	dev->absfuzz[axis] = fuzz;
	dev->absflat[axis] = flat;
	dev->absbit[axis / 64] |= 1ul << (axis % 64);
}

static inline void input_set_drvdata(struct input_dev *dev, void *data) { dev_set_drvdata(&dev->dev, data); }
static inline void *input_get_drvdata(struct input_dev *dev) { return dev_get_drvdata(&dev->dev); }
static inline struct input_dev *input_get_device(struct input_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
static inline void input_put_device(struct input_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

// Force feedback: effects a device stores and plays.
#define FF_RUMBLE 0x50
#define FF_PERIODIC 0x51
#define FF_CONSTANT 0x52
#define FF_SPRING 0x53
#define FF_FRICTION 0x54
#define FF_DAMPER 0x55
#define FF_INERTIA 0x56
#define FF_RAMP 0x57
#define FF_EFFECT_MIN FF_RUMBLE
#define FF_EFFECT_MAX FF_RAMP
#define FF_SQUARE 0x58
#define FF_TRIANGLE 0x59
#define FF_SINE 0x5a
#define FF_SAW_UP 0x5b
#define FF_SAW_DOWN 0x5c
#define FF_CUSTOM 0x5d
#define FF_WAVEFORM_MIN FF_SQUARE
#define FF_WAVEFORM_MAX FF_CUSTOM
#define FF_GAIN 0x60
#define FF_AUTOCENTER 0x61

struct ff_replay {
	u16 length; // ms; 0 plays for ever
	u16 delay;
};

struct ff_trigger {
	u16 button;
	u16 interval;
};

struct ff_envelope {
	u16 attack_length;
	u16 attack_level;
	u16 fade_length;
	u16 fade_level;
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
	s16 id; // -1 on upload: any free slot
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
static_assert(sizeof(struct ff_effect) == 48 && __builtin_offsetof(struct ff_effect, u) == 16);

struct ff_device {
	int (*upload)(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old);
	int (*erase)(struct input_dev *dev, int effect_id);
	int (*playback)(struct input_dev *dev, int effect_id, int value);
	void (*set_gain)(struct input_dev *dev, u16 gain);
	void (*set_autocenter)(struct input_dev *dev, u16 magnitude);
	void (*destroy)(struct ff_device *ff);
	void *private_data; // freed with the store
	unsigned long ffbit[INPUT_BITMAP_WORDS(FF_MAX)];
	struct mutex mutex; // upload and erase
	int max_effects;
	struct ff_effect *effects;
	struct file *effect_owners[];
};

EXTERN_C_BEGIN
[[nodiscard]] int input_ff_create(struct input_dev *dev, int max_effects);
[[nodiscard]] int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file);
[[nodiscard]] int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file);
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
// A store of 16 effects timed here; play_effect gets the combined one and
// runs with a spinlock held: it must not sleep.
[[nodiscard]] int input_ff_create_memless(struct input_dev *dev, void *data,
					  int (*play_effect)(struct input_dev *, void *, struct ff_effect *));
EXTERN_C_END
