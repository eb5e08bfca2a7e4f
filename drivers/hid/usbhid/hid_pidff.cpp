// Force feedback of devices on the physical interface device page: the
// device keeps the effects in blocks of its own memory, the driver asks
// for a block, writes the effect's parameters into it with PID reports and
// starts and stops it.
//
// Playback and autocentre come with the input device's event lock held:
// they put their request on a FIFO that a work item serves in order
// (wait for the transport's queues, then Effect Operation), so nothing
// sleeps there and no later request rewrites a report still queued.
// Upload and erase drain the FIFO first and keep the work item out until
// they are done. One lock covers writing the bound values and queueing the
// report they belong to.
#include <quarn/bitops.h>
#include <quarn/input.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>
#include "usbhid.h"

namespace {

using irq_guard = spin_lock_guard<irq_mode::save>;

// Puts a 16-bit usage code on page 0x0f, the form in which the parser stores usages. The tables
// below therefore hold only the low byte.
constexpr u32 pid(u32 code) { return 0x000f0000 | code; }

// Indexes both report_codes and pidff_state::reports. The order matters: the kinds without which
// the driver cannot work come first.
enum report_kind {
	SET_EFFECT,
	EFFECT_OPERATION,
	DEVICE_GAIN,
	POOL,
	BLOCK_LOAD,
	BLOCK_FREE,
	DEVICE_CONTROL,
	CREATE_NEW_EFFECT,
	SET_ENVELOPE,
	SET_CONDITION,
	SET_PERIODIC,
	SET_CONSTANT,
	SET_RAMP,
	REPORT_KINDS
};
// SET_EFFECT to CREATE_NEW_EFFECT. pidff_init refuses a device that lacks one of them; the five
// after that only decide which effect types are offered.
constexpr int REQUIRED_REPORTS = 8;
// In the order of report_kind, so an entry moved in one has to be moved in the other.
constexpr u8 report_codes[REPORT_KINDS] = {0x21, 0x77, 0x7d, 0x7f, 0x89, 0x90, 0x96,
					   0xab, 0x5a, 0x5f, 0x6e, 0x73, 0x74};

constexpr u8 set_effect_usages[] = {0x22, 0x50, 0x52, 0x53, 0x54, 0x56, 0xa7};
// Positions in the usage table just above. The same pairing holds for each usage table and enum
// that follow, and a binding array is indexed with the same names.
enum { SE_INDEX, SE_DURATION, SE_GAIN, SE_BUTTON, SE_INTERVAL, SE_DIR_ENABLE, SE_DELAY };
constexpr u8 block_load_usages[] = {0x22, 0xac};
constexpr u8 effect_operation_usages[] = {0x22, 0x7c};
enum { OP_INDEX, OP_LOOP_COUNT };
constexpr u8 block_free_usages[] = {0x22};
constexpr u8 envelope_usages[] = {0x22, 0x5b, 0x5c, 0x5d, 0x5e};
enum { ENV_INDEX, ENV_ATTACK_LEVEL, ENV_ATTACK_TIME, ENV_FADE_LEVEL, ENV_FADE_TIME };
constexpr u8 constant_usages[] = {0x22, 0x70};
constexpr u8 ramp_usages[] = {0x22, 0x75, 0x76};
constexpr u8 condition_usages[] = {0x22, 0x23, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65};
enum { CO_INDEX, CO_OFFSET, CO_CENTER, CO_POS_COEFF, CO_NEG_COEFF, CO_POS_SAT, CO_NEG_SAT, CO_DEADBAND };
constexpr u8 periodic_usages[] = {0x22, 0x70, 0x6f, 0x71, 0x72};
enum { PE_INDEX, PE_MAGNITUDE, PE_OFFSET, PE_PHASE, PE_PERIOD };
constexpr u8 pool_usages[] = {0x80, 0x83, 0xa9};
enum { POOL_SIZE, POOL_SIMULTANEOUS, POOL_MANAGED };
constexpr u8 gain_usages[] = {0x7e};

constexpr u8 control_codes[] = {0x97, 0x9a};
enum { CONTROL_ENABLE, CONTROL_RESET };
constexpr u8 type_codes[] = {0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34, 0x40, 0x41, 0x42, 0x43};
// Entry for entry the event code of type_codes, and the T_ names index both. Saw down must stay
// the last waveform after square, as pidff_declare tests that range.
constexpr u8 type_ff[] = {FF_CONSTANT, FF_RAMP,	  FF_SQUARE, FF_SINE,	FF_TRIANGLE, FF_SAW_UP,
			  FF_SAW_DOWN, FF_SPRING, FF_DAMPER, FF_INERTIA, FF_FRICTION};
enum { T_CONSTANT, T_RAMP, T_SQUARE, T_SINE, T_TRIANGLE, T_SAW_UP, T_SAW_DOWN, T_SPRING, T_DAMPER, T_INERTIA, T_FRICTION };
constexpr int TYPES = sizeof(type_codes);
constexpr u8 status_codes[] = {0x8c, 0x8d};
enum { STATUS_SUCCESS, STATUS_FULL };
constexpr u8 operation_codes[] = {0x79, 0x7b};
enum { OPERATION_START, OPERATION_STOP };

// Size of block_ids and upper limit for the number of effects registered in pidff_attach, which
// keeps effect ids within the array.
constexpr int MAX_EFFECTS = 64;
// Must be a power of two: the FIFO counters run freely, and their remainder stays continuous over
// the wrap at 2^32 only then.
constexpr int FIFO_SIZE = 64;

// Where one parameter of a report lives: the field gives the logical range for scaling, the
// pointer the slot to write. A null field means that the report does not offer it.
struct binding {
	struct hid_field *field;
	s32 *value;
};

// One entry of the FIFO. It carries the block number itself, so the work item need not look up an
// effect id later.
struct pidff_request {
	s32 block;
	s32 count;
	s32 autocentre; // -1: play (block, count); else the autocentre magnitude
};

} // namespace

// Allocated zeroed by pidff_attach, and much relies on that: a null report or binding means
// absent, and an id of 0 means that the device does not list the code.
struct pidff_state {
	struct hid_device *hid;
	struct hid_report *reports[REPORT_KINDS];
	binding set_effect[sizeof(set_effect_usages)];
	binding block_load[sizeof(block_load_usages)];
	binding effect_operation[sizeof(effect_operation_usages)];
	binding block_free[sizeof(block_free_usages)];
	binding envelope[sizeof(envelope_usages)];
	binding constant[sizeof(constant_usages)];
	binding ramp[sizeof(ramp_usages)];
	binding condition[sizeof(condition_usages)];
	binding periodic[sizeof(periodic_usages)];
	binding pool[sizeof(pool_usages)];
	binding gain[sizeof(gain_usages)];
	// Fields that take a choice from a list. What is written to them is a position in their usages
	// counted from 1, kept in the id arrays below, and not a usage code.
	struct hid_field *create_type;
	struct hid_field *set_type;
	struct hid_field *direction;
	struct hid_field *device_control;
	struct hid_field *block_status;
	struct hid_field *operation;
	s32 control_ids[sizeof(control_codes)];
	s32 type_ids[TYPES];
	s32 status_ids[sizeof(status_codes)];
	s32 operation_ids[sizeof(operation_codes)];
	// Device block of each uploaded effect, indexed by effect id. Written on the first upload and
	// read by later uploads, playback and erase.
	s32 block_ids[MAX_EFFECTS];
	irq_spinlock_t lock; // bound values, queueing, the FIFO
	struct work_struct work;
	struct mutex io; // the work item against upload and erase
	pidff_request fifo[FIFO_SIZE];
	// Free-running counters: head counts requests put in, tail those taken out. Equal means empty,
	// and a difference of FIFO_SIZE means full.
	u32 fifo_head, fifo_tail;
};

namespace {

// Maps 0..m onto the field's logical range, rounding down. For a field of 0 to 10000, 0x8000 of
// 0xffff gives 32768 * 10000 / 65535 = 5000. The 64-bit steps keep wide ranges from overflowing,
// and m must not be 0.
s32 pidff_scale(u32 v, u32 m, const struct hid_field *f)
{
	s64 range = static_cast<s64>(f->logical_maximum) - f->logical_minimum;
	return static_cast<s32>(static_cast<s64>(v) * range / m + f->logical_minimum);
}

void pidff_put_unsigned(const binding &b, u16 v) { *b.value = pidff_scale(v, 0xffff, b.field); }

// Fields with a negative minimum keep the sign, and each side is scaled by its own bound: for
// -127..127, 0x4000 gives 63 and -0x8000 gives -127. A field that starts at 0 or above gets the
// magnitude alone, so -0x8000 and 0x7fff both give its maximum.
void pidff_put_signed(const binding &b, s16 v)
{
	const struct hid_field *f = b.field;
	if (f->logical_minimum < 0) {
		// Zero is written as it is, so a centred value stays at the centre even if the two bounds
		// differ in size.
		if (v == 0)
			*b.value = 0;
		else if (v > 0)
			*b.value = static_cast<s32>(static_cast<s64>(v) * f->logical_maximum / 0x7fff);
		else
			*b.value = static_cast<s32>(-(static_cast<s64>(v) * f->logical_minimum / 0x8000));
		return;
	}
	*b.value = v < 0 ? pidff_scale(static_cast<u32>(-v), 0x8000, f) : pidff_scale(static_cast<u32>(v), 0x7fff, f);
}

template <unsigned long N>
int pidff_bind_values(struct hid_report *report, binding (&out)[N], const u8 (&usages)[N], bool strict)
{
	// Looks for each wanted usage in all fields of the report and keeps the first hit. With
	// strict, one missing usage ends the search with -1, and entries found earlier stay filled in.
	for (unsigned long n = 0; n < N; n++) {
		out[n] = {nullptr, nullptr};
		for (u32 f = 0; f < report->field_count && !out[n].field; f++) {
			struct hid_field *field = report->fields[f];
			// Only when there is one usage per value does usage s describe value s. In an array
			// field the values are indexes, and a pointer to slot s would mean nothing.
			if (field->usage_count != field->value_count)
				continue;
			for (u32 s = 0; s < field->usage_count; s++) {
				if (field->usages[s].usage == pid(usages[n])) {
					out[n] = {field, &field->values[s]};
					break;
				}
			}
		}
		if (!out[n].field && strict)
			return -1;
	}
	return 0;
}

// Returns the position in report_codes, which is the report_kind, or -1 for a usage that names no
// known report.
int pidff_report_kind(u32 usage)
{
	for (int k = 0; k < REPORT_KINDS; k++)
		if (usage == pid(report_codes[k]))
			return k;
	return -1;
}

// Files the reports of one type under their kind. A match on the first field's logical usage is
// taken at once and replaces an earlier one; the look at the surrounding collection only fills a
// kind that is still empty.
void pidff_sort_reports(struct pidff_state *s, u32 type)
{
	struct hid_device *hid = s->hid;
	struct hid_report *report;
	list_for_each_entry(report, &hid->report_tables[type].report_list, link) {
		if (!report->field_count)
			continue;
		struct hid_field *first = report->fields[0];
		int kind = pidff_report_kind(first->logical);
		if (kind >= 0) {
			s->reports[kind] = report;
			continue;
		}
		if (!first->usage_count)
			continue;
		// Collections are numbered from 0 in the order they open, so c - 1 is the one opened just
		// before the field's own. With two stacked logical collections that is the outer one,
		// whose usage can name the report. Index 0 has none before it.
		u32 c = first->usages[0].collection_index;
		if (c < 1 || c > hid->collection_count)
			continue;
		const struct hid_collection_entry *col = &hid->collections[c - 1];
		if (col->type != HID_COLLECTION_LOGICAL)
			continue;
		kind = pidff_report_kind(col->usage);
		if (kind >= 0 && !s->reports[kind])
			s->reports[kind] = report;
	}
}

// Finds a field by its logical usage. Null means either no such field or, with min_one, one whose
// numbering does not start at 1.
struct hid_field *pidff_find_control_field(struct hid_report *report, u32 code, bool min_one)
{
	for (u32 f = 0; f < report->field_count; f++) {
		struct hid_field *field = report->fields[f];
		if (field->logical != pid(code) || !field->value_count)
			continue;
		// The ids stored by pidff_find_ids are positions counted from 1 and are written to the
		// field as they are, which is right only if its logical minimum is 1.
		if (min_one && field->logical_minimum != 1) {
			printk(KERN_ERR "hid-pidff: logical_minimum is not 1 as it should be\n");
			return nullptr;
		}
		return field;
	}
	return nullptr;
}

// Fills ids only for the codes the field lists and leaves the others at 0. For usages {0x26,
// 0x30}, constant gets 1, square gets 2 and ramp stays 0.
template <unsigned long N> int pidff_find_ids(const struct hid_field *field, s32 (&ids)[N], const u8 (&codes)[N])
{
	int found = 0;
	for (unsigned long n = 0; n < N; n++) {
		for (u32 s = 0; s < field->usage_count; s++) {
			if (field->usages[s].usage == pid(codes[n])) {
				ids[n] = static_cast<s32>(s + 1);
				found++;
			}
		}
	}
	return found;
}

void pidff_send(struct pidff_state *s, int kind) { usbhid_queue_report(s->hid, s->reports[kind], 0x00); }

// Asks the device for a report and waits until the queues have run, after which the bound values
// can be read. It sleeps, so it must not be called with the lock held.
void pidff_fetch(struct pidff_state *s, int kind)
{
	usbhid_queue_report(s->hid, s->reports[kind], 0x80);
	usbhid_wait_queues(s->hid);
}

void pidff_wait(struct pidff_state *s) { usbhid_wait_queues(s->hid); }

// The logical range of this field is the range of block numbers the device uses; autocentre and
// the effect count are both derived from it.
struct hid_field *block_index_field(struct pidff_state *s) { return s->block_load[0].field; }

// Asks the device for room for one effect. On 0 the number of the new block is in block_load[0];
// -28 means that the device is full, and -5 that it gave no clear answer.
int pidff_request_block(struct pidff_state *s, s32 type_value)
{
	{
		irq_guard g(s->lock);
		s->create_type->values[0] = type_value;
		pidff_send(s, CREATE_NEW_EFFECT);
		*s->block_load[0].value = 0;
		// The index and the status are cleared before polling, so an answer to an earlier request
		// cannot be taken for this one. Ids start at 1, so 0 matches neither status.
		s->block_status->values[0] = 0;
	}
	// Outside the block above, because waiting sleeps and the spinlock has to be released first.
	pidff_wait(s);
	// Any status other than success or full counts as not ready yet, and the report is fetched
	// again, 60 times at most.
	for (int n = 0; n < 60; n++) {
		pidff_fetch(s, BLOCK_LOAD);
		s32 status = s->block_status->values[0];
		if (status == s->status_ids[STATUS_SUCCESS])
			return 0;
		if (status == s->status_ids[STATUS_FULL])
			return -28;
	}
	printk(KERN_ERR "hid-pidff: pid_block_load failed 60 times\n");
	return -5;
}

// Called with the lock held, after the transport's queues were waited for.
void pidff_queue_play(struct pidff_state *s, s32 block, s32 count)
{
	*s->effect_operation[OP_INDEX].value = block;
	// A count of 0 means stop. The loop count then keeps its old value, since only a start writes
	// it.
	if (count) {
		s->operation->values[0] = s->operation_ids[OPERATION_START];
		*s->effect_operation[OP_LOOP_COUNT].value = count;
	} else {
		s->operation->values[0] = s->operation_ids[OPERATION_STOP];
	}
	pidff_send(s, EFFECT_OPERATION);
}

void pidff_play_block(struct pidff_state *s, s32 block, s32 count)
{
	// Waits before taking the lock, so an Effect Operation report that is still queued has gone
	// out before its values are replaced.
	pidff_wait(s);
	irq_guard g(s->lock);
	pidff_queue_play(s, block, count);
}

void pidff_free_block(struct pidff_state *s, s32 block)
{
	irq_guard g(s->lock);
	*s->block_free[0].value = block;
	pidff_send(s, BLOCK_FREE);
}

// Uses the lowest block number, which pidff_probe_autocentre found to be reserved by the device. A
// magnitude of 0 only stops that block; any other starts it and then writes it as a spring whose
// gain is the magnitude.
void pidff_start_autocentre(struct pidff_state *s, u16 magnitude)
{
	s32 b = block_index_field(s)->logical_minimum;
	pidff_play_block(s, b, magnitude ? 1 : 0);
	if (!magnitude)
		return;
	irq_guard g(s->lock);
	binding *e = s->set_effect;
	*e[SE_INDEX].value = b;
	s->set_type->values[0] = s->type_ids[T_SPRING];
	*e[SE_DURATION].value = 0;
	*e[SE_BUTTON].value = 0;
	*e[SE_INTERVAL].value = 0;
	// The strength is carried by the gain alone: 0xffff gives the field's logical maximum. No
	// condition report is sent for this block.
	pidff_put_unsigned(e[SE_GAIN], magnitude);
	*e[SE_DIR_ENABLE].value = 1;
	*e[SE_DELAY].value = 0;
	pidff_send(s, SET_EFFECT);
}

// Serves the FIFO in order; runs in process context.
void pidff_work(struct work_struct *work)
{
	auto *s = container_of(work, struct pidff_state, work);
	for (;;) {
		pidff_request r;
		{
			irq_guard g(s->lock);
			// The empty test and the removal share one lock section with pidff_enqueue, so a
			// request is either seen here or followed by a schedule_work that runs the item again.
			if (s->fifo_tail == s->fifo_head)
				return;
			// Copied out before the tail moves on, because the slot may be overwritten as soon as
			// the lock is released.
			r = s->fifo[s->fifo_tail % FIFO_SIZE];
			s->fifo_tail++;
		}
		// Taken after the spinlock is dropped, since a mutex may sleep, and held for one request
		// only, so an upload or erase can get in between two of them.
		mutex_guard io(s->io);
		// A 16-bit magnitude is never negative, so -1 can mark a play request without a separate
		// flag.
		if (r.autocentre >= 0)
			pidff_start_autocentre(s, static_cast<u16>(r.autocentre));
		else
			pidff_play_block(s, r.block, r.count);
	}
}

// Called with the event lock held, so it only stores the request and schedules the work item;
// everything that waits happens in pidff_work.
void pidff_enqueue(struct pidff_state *s, pidff_request r)
{
	{
		irq_guard g(s->lock);
		// The unsigned difference stays right when the head has wrapped and the tail has not. A
		// full queue drops the new request and keeps the 64 older ones.
		if (s->fifo_head - s->fifo_tail == FIFO_SIZE) {
			printk(KERN_WARNING "hid-pidff: playback queue full\n");
			return;
		}
		s->fifo[s->fifo_head % FIFO_SIZE] = r;
		s->fifo_head++;
	}
	schedule_work(&s->work);
}

struct pidff_state *state_of(struct input_dev *dev) { return static_cast<struct pidff_state *>(dev->ff->private_data); }

} // namespace

namespace {

// Returns a T_ position, not a device id; type_ids turns it into the number the device expects.
// Periodic effects are split by waveform, as the device lists each waveform as a type of its own.
int upload_type_value(const struct ff_effect *e)
{
	switch (e->type) {
	case FF_CONSTANT:
		return T_CONSTANT;
	case FF_RAMP:
		return T_RAMP;
	case FF_SPRING:
		return T_SPRING;
	case FF_FRICTION:
		return T_FRICTION;
	case FF_DAMPER:
		return T_DAMPER;
	case FF_INERTIA:
		return T_INERTIA;
	case FF_PERIODIC:
		switch (e->u.periodic.waveform) {
		case FF_SQUARE:
			return T_SQUARE;
		case FF_TRIANGLE:
			return T_TRIANGLE;
		case FF_SINE:
			return T_SINE;
		case FF_SAW_UP:
			return T_SAW_UP;
		case FF_SAW_DOWN:
			return T_SAW_DOWN;
		}
		printk(KERN_ERR "hid-pidff: invalid waveform\n");
		return -22;
	}
	printk(KERN_ERR "hid-pidff: invalid type\n");
	return -22;
}

// Writes the settings shared by all types. Gain is always the field's maximum, so the strength of
// an effect comes only from its level, magnitude or coefficients.
void pidff_set_effect(struct pidff_state *s, const struct ff_effect *e, s32 block, int type)
{
	irq_guard g(s->lock);
	binding *b = s->set_effect;
	*b[SE_INDEX].value = block;
	s->set_type->values[0] = s->type_ids[type];
	*b[SE_DURATION].value = e->replay.length;
	*b[SE_BUTTON].value = e->trigger.button;
	*b[SE_INTERVAL].value = e->trigger.interval;
	*b[SE_GAIN].value = b[SE_GAIN].field->logical_maximum;
	*b[SE_DIR_ENABLE].value = 1;
	// The full circle of 16 bits is mapped onto the field: 0x4000, a quarter turn, gives 63 in a
	// field of 0 to 255. Times, by contrast, are passed on unscaled.
	s->direction->values[0] = pidff_scale(e->direction, 0xffff, s->direction);
	*b[SE_DELAY].value = e->replay.delay;
	pidff_send(s, SET_EFFECT);
}

// Compares exactly the values that pidff_set_effect takes from the effect. A field added there has
// to be added here, or a change to it would not reach the device.
bool set_effect_differs(const struct ff_effect *e, const struct ff_effect *o)
{
	return e->direction != o->direction || e->trigger.button != o->trigger.button ||
	       e->trigger.interval != o->trigger.interval || e->replay.length != o->replay.length ||
	       e->replay.delay != o->replay.delay;
}

bool envelope_differs(const struct ff_envelope *a, const struct ff_envelope *b)
{
	return a->attack_length != b->attack_length || a->attack_level != b->attack_level ||
	       a->fade_length != b->fade_length || a->fade_level != b->fade_level;
}

// Null for the condition types, which have no envelope; the caller then skips that report.
const struct ff_envelope *envelope_of(const struct ff_effect *e)
{
	switch (e->type) {
	case FF_CONSTANT:
		return &e->u.constant.envelope;
	case FF_RAMP:
		return &e->u.ramp.envelope;
	case FF_PERIODIC:
		return &e->u.periodic.envelope;
	}
	return nullptr;
}

void pidff_set_envelope(struct pidff_state *s, const struct ff_envelope *env, s32 block)
{
	irq_guard g(s->lock);
	binding *b = s->envelope;
	*b[ENV_INDEX].value = block;
	// Levels above 0x7fff are cut to it, so the scaled value cannot pass the field's maximum:
	// 0x7fff and 0xffff both give 255 in a field of 0 to 255.
	u32 attack = env->attack_level < 0x7fff ? env->attack_level : 0x7fff;
	u32 fade = env->fade_level < 0x7fff ? env->fade_level : 0x7fff;
	*b[ENV_ATTACK_LEVEL].value = pidff_scale(attack, 0x7fff, b[ENV_ATTACK_LEVEL].field);
	*b[ENV_FADE_LEVEL].value = pidff_scale(fade, 0x7fff, b[ENV_FADE_LEVEL].field);
	*b[ENV_ATTACK_TIME].value = env->attack_length;
	*b[ENV_FADE_TIME].value = env->fade_length;
	pidff_send(s, SET_ENVELOPE);
}

void pidff_set_condition(struct pidff_state *s, const struct ff_effect *e, s32 block)
{
	binding *b = s->condition;
	// One report for each of the two axes, told apart by the offset value i.
	for (int i = 0; i < 2; i++) {
		const struct ff_condition_effect *c = &e->u.condition[i];
		// Both rounds fill the same report, so the first has to be sent before the second
		// overwrites its values. The guard below ends with each round, which leaves this wait free
		// to sleep.
		pidff_wait(s);
		irq_guard g(s->lock);
		*b[CO_INDEX].value = block;
		*b[CO_OFFSET].value = i;
		pidff_put_signed(b[CO_CENTER], c->center);
		pidff_put_signed(b[CO_POS_COEFF], c->right_coeff);
		pidff_put_signed(b[CO_NEG_COEFF], c->left_coeff);
		pidff_put_unsigned(b[CO_POS_SAT], c->right_saturation);
		pidff_put_unsigned(b[CO_NEG_SAT], c->left_saturation);
		pidff_put_unsigned(b[CO_DEADBAND], c->deadband);
		pidff_send(s, SET_CONDITION);
	}
}

bool condition_differs(const struct ff_effect *e, const struct ff_effect *o)
{
	for (int i = 0; i < 2; i++) {
		const struct ff_condition_effect *a = &e->u.condition[i], *b = &o->u.condition[i];
		if (a->center != b->center || a->right_coeff != b->right_coeff || a->left_coeff != b->left_coeff ||
		    a->right_saturation != b->right_saturation || a->left_saturation != b->left_saturation ||
		    a->deadband != b->deadband)
			return true;
	}
	return false;
}

// The type's own report; o is the effect as uploaded before, or null.
void pidff_set_parameters(struct pidff_state *s, const struct ff_effect *e, const struct ff_effect *o, s32 block)
{
	irq_guard g(s->lock);
	if (e->type == FF_CONSTANT && (!o || e->u.constant.level != o->u.constant.level)) {
		*s->constant[0].value = block;
		pidff_put_signed(s->constant[1], e->u.constant.level);
		pidff_send(s, SET_CONSTANT);
	} else if (e->type == FF_RAMP && (!o || e->u.ramp.start_level != o->u.ramp.start_level ||
					  e->u.ramp.end_level != o->u.ramp.end_level)) {
		*s->ramp[0].value = block;
		pidff_put_signed(s->ramp[1], e->u.ramp.start_level);
		pidff_put_signed(s->ramp[2], e->u.ramp.end_level);
		pidff_send(s, SET_RAMP);
	} else if (e->type == FF_PERIODIC) {
		const struct ff_periodic_effect *p = &e->u.periodic, *q = o ? &o->u.periodic : nullptr;
		// On an update with the same four values the device's block is already right, and nothing
		// is sent.
		if (q && p->period == q->period && p->magnitude == q->magnitude && p->offset == q->offset &&
		    p->phase == q->phase)
			return;
		binding *b = s->periodic;
		*b[PE_INDEX].value = block;
		pidff_put_signed(b[PE_MAGNITUDE], p->magnitude);
		pidff_put_signed(b[PE_OFFSET], p->offset);
		pidff_put_unsigned(b[PE_PHASE], p->phase);
		*b[PE_PERIOD].value = p->period;
		pidff_send(s, SET_PERIODIC);
	}
}

// The store only passes types the device declared; this keeps an unbound
// report from being written all the same.
bool parameters_bound(const struct pidff_state *s, const struct ff_effect *e)
{
	// Testing entry 0 is enough: bind_or_clear and pidff_bind_reports null it whenever a layout
	// could not be bound completely.
	switch (e->type) {
	case FF_CONSTANT:
		return s->constant[0].field && s->envelope[0].field;
	case FF_RAMP:
		return s->ramp[0].field && s->envelope[0].field;
	case FF_PERIODIC:
		return s->periodic[0].field && s->envelope[0].field;
	}
	return s->condition[0].field;
}

int pidff_upload_locked(struct pidff_state *s, struct ff_effect *e, struct ff_effect *o, int type)
{
	s32 block;
	// An update stays in the block it was given, while a new effect first has to get one from the
	// device.
	if (o) {
		block = s->block_ids[e->id];
	} else {
		if (int rc = pidff_request_block(s, s->type_ids[type]); rc)
			return rc;
		block = *s->block_load[0].value;
	}
	// On a first upload every part is sent; on an update only those that differ from o, which
	// saves transfers while an effect is being adjusted.
	if (!o || set_effect_differs(e, o))
		pidff_set_effect(s, e, block, type);
	// Relies on the four condition codes being consecutive, with FF_SPRING first and FF_INERTIA
	// last.
	if (e->type >= FF_SPRING && e->type <= FF_INERTIA) {
		if (!o || condition_differs(e, o))
			pidff_set_condition(s, e, block);
	} else {
		pidff_set_parameters(s, e, o, block);
	}
	const struct ff_envelope *env = envelope_of(e);
	if (env && (!o || envelope_differs(env, envelope_of(o))))
		pidff_set_envelope(s, env, block);
	// Recorded last, after all parts of the new effect have been queued. An update keeps the
	// number it already has.
	if (!o)
		s->block_ids[e->id] = block;
	return 0;
}

int pidff_upload(struct input_dev *dev, struct ff_effect *e, struct ff_effect *o)
{
	struct pidff_state *s = state_of(dev);
	int type = upload_type_value(e);
	if (type < 0)
		return type;
	// max_effects is at most MAX_EFFECTS, so this test also keeps block_ids within bounds.
	if (!parameters_bound(s, e) || e->id < 0 || e->id >= dev->ff->max_effects)
		return -22;
	// Lets queued plays reach the device first. It has to come before the mutex is taken: the work
	// item needs the same mutex, and waiting for it while holding it would never end.
	flush_work(&s->work);
	mutex_guard io(s->io);
	return pidff_upload_locked(s, e, o, type);
}

int pidff_erase(struct input_dev *dev, int slot)
{
	struct pidff_state *s = state_of(dev);
	flush_work(&s->work);
	mutex_guard io(s->io);
	s32 block = s->block_ids[slot];
	// Stops the effect before its block is given back, so the device is not told to free a block
	// that is still playing.
	pidff_play_block(s, block, 0);
	pidff_free_block(s, block);
	return 0;
}

int pidff_playback(struct input_dev *dev, int slot, int count)
{
	struct pidff_state *s = state_of(dev);
	// The block is looked up now and not when the request is served, so the work item needs only
	// what is in the FIFO.
	pidff_enqueue(s, {s->block_ids[slot], count, -1});
	return 0;
}

void pidff_gain(struct input_dev *dev, u16 gain)
{
	struct pidff_state *s = state_of(dev);
	irq_guard g(s->lock);
	// The whole range 0..0xffff is spread over the device's own: 0xffff is its logical maximum.
	pidff_put_unsigned(s->gain[0], gain);
	pidff_send(s, DEVICE_GAIN);
}

void pidff_autocentre(struct input_dev *dev, u16 magnitude)
{
	pidff_enqueue(state_of(dev), {0, 0, magnitude});
}

void pidff_destroy(struct ff_device *ff)
{
	// Takes a pending work item off the queue and waits for one that is running, so none uses the
	// state after this returns.
	cancel_work_sync(&static_cast<struct pidff_state *>(ff->private_data)->work);
}

} // namespace

namespace {

// Binds the reports that every effect needs and fails with -19 if one has an unknown layout. The
// envelope is optional; its absence is only reported through has_envelope.
int pidff_bind_reports(struct pidff_state *s, bool *has_envelope)
{
	struct hid_report **r = s->reports;
	if (pidff_bind_values(r[SET_EFFECT], s->set_effect, set_effect_usages, true)) {
		printk(KERN_ERR "hid-pidff: unknown set_effect report layout\n");
		return -19;
	}
	// Not strict, because only the block index is indispensable here; the second usage may be
	// missing without harm.
	pidff_bind_values(r[BLOCK_LOAD], s->block_load, block_load_usages, false);
	if (!s->block_load[0].field) {
		printk(KERN_ERR "hid-pidff: unknown pid_block_load report layout\n");
		return -19;
	}
	if (pidff_bind_values(r[EFFECT_OPERATION], s->effect_operation, effect_operation_usages, true)) {
		printk(KERN_ERR "hid-pidff: unknown effect_operation report layout\n");
		return -19;
	}
	if (pidff_bind_values(r[BLOCK_FREE], s->block_free, block_free_usages, true)) {
		printk(KERN_ERR "hid-pidff: unknown pid_block_free report layout\n");
		return -19;
	}
	*has_envelope = r[SET_ENVELOPE] && !pidff_bind_values(r[SET_ENVELOPE], s->envelope, envelope_usages, true);
	if (!*has_envelope)
		s->envelope[0] = {nullptr, nullptr};
	return 0;
}

// Needs the reports that pidff_init has already checked for, as each is used here without a null
// test.
int pidff_find_controls(struct pidff_state *s)
{
	struct hid_report **r = s->reports;
	s->create_type = pidff_find_control_field(r[CREATE_NEW_EFFECT], 0x25, true);
	s->set_type = pidff_find_control_field(r[SET_EFFECT], 0x25, true);
	s->direction = pidff_find_control_field(r[SET_EFFECT], 0x57, false);
	s->device_control = pidff_find_control_field(r[DEVICE_CONTROL], 0x96, true);
	s->block_status = pidff_find_control_field(r[BLOCK_LOAD], 0x8b, true);
	s->operation = pidff_find_control_field(r[EFFECT_OPERATION], 0x78, true);
	// Names the first field that is missing, in the order of the tests, and is null when all were
	// found.
	const char *missing = !s->create_type || !s->set_type ? "effect lists"
			      : !s->direction			? "direction field"
			      : !s->device_control		? "device control field"
			      : !s->block_status		? "block load status field"
			      : !s->operation			? "effect operation field"
							  : nullptr;
	if (missing) {
		printk(KERN_ERR "hid-pidff: %s not found\n", missing);
		return -19;
	}
	return 0;
}

int pidff_find_all_ids(struct pidff_state *s)
{
	pidff_find_ids(s->device_control, s->control_ids, control_codes);
	// One known type is enough to go on. The two status codes and the two operation codes are all
	// needed, since the driver compares with or sends each of them.
	if (!pidff_find_ids(s->create_type, s->type_ids, type_codes)) {
		printk(KERN_ERR "hid-pidff: no effect types found\n");
		return -19;
	}
	if (pidff_find_ids(s->block_status, s->status_ids, status_codes) < 2) {
		printk(KERN_ERR "hidpidff: block load status identifiers not found\n");
		return -19;
	}
	if (pidff_find_ids(s->operation, s->operation_ids, operation_codes) < 2) {
		printk(KERN_ERR "hidpidff: effect operation identifiers not found\n");
		return -19;
	}
	// The ids come from the create field but are also written to the type field of Set Effect.
	// Both lists must therefore hold the same usage at the same position, or a block would be
	// created as one type and set up as another.
	for (int t = 0; t < TYPES; t++) {
		s32 id = s->type_ids[t];
		if (!id)
			continue;
		// Back from counting from 1 to an array index: id 3 is usages[2].
		u32 slot = static_cast<u32>(id - 1);
		if (slot >= s->set_type->usage_count ||
		    s->set_type->usages[slot].usage != s->create_type->usages[slot].usage) {
			printk(KERN_ERR "hid-pidff: effect type number %d is invalid\n", t);
			return -19;
		}
	}
	return 0;
}

template <unsigned long N, unsigned long M>
void bind_or_clear(struct hid_report *report, binding (&out)[N], const u8 (&usages)[N], const char *what,
		   unsigned long *ffbit, const int (&codes)[M])
{
	// If none of the codes is still declared, the binding stays null and no warning is given. This
	// is how types already withdrawn for want of an envelope pass without a second message.
	bool declared = false;
	for (int c : codes)
		declared |= test_bit(static_cast<unsigned long>(c), ffbit);
	if (!declared)
		return;
	if (report && !pidff_bind_values(report, out, usages, true))
		return;
	// A failed strict bind may have filled the first entries. Entry 0 is what parameters_bound
	// looks at, so it must be null again.
	out[0] = {nullptr, nullptr};
	printk(KERN_WARNING "hid-pidff: unknown %s effect layout\n", what);
	// All codes that share the report go together: a condition layout that cannot be bound
	// withdraws spring, damper, friction and inertia at once.
	for (int c : codes)
		clear_bit(static_cast<unsigned long>(c), ffbit);
}

// Starts from the types the device lists and then withdraws those whose reports cannot be used.
// The envelope test has to precede the bind_or_clear calls, which look at the bits still set.
void pidff_declare(struct pidff_state *s, struct input_dev *input, bool has_envelope)
{
	unsigned long *ffbit = input->ffbit;
	for (int t = 0; t < TYPES; t++) {
		if (!s->type_ids[t])
			continue;
		set_bit(type_ff[t], ffbit);
		// A waveform is only of use together with FF_PERIODIC, so any one of the five sets that
		// bit as well.
		if (t >= T_SQUARE && t <= T_SAW_DOWN)
			set_bit(FF_PERIODIC, ffbit);
	}
	if (!has_envelope) {
		constexpr struct {
			int code;
			const char *name;
		} needs[] = {{FF_CONSTANT, "constant"}, {FF_RAMP, "ramp"}, {FF_PERIODIC, "periodic"}};
		for (const auto &n : needs)
			if (test_and_clear_bit(static_cast<unsigned long>(n.code), ffbit))
				printk(KERN_WARNING "hid-pidff: has %s effect but no envelope\n", n.name);
	}
	struct hid_report **r = s->reports;
	constexpr int constant[] = {FF_CONSTANT}, ramp[] = {FF_RAMP}, periodic[] = {FF_PERIODIC};
	constexpr int condition[] = {FF_SPRING, FF_DAMPER, FF_FRICTION, FF_INERTIA};
	bind_or_clear(r[SET_CONSTANT], s->constant, constant_usages, "constant", ffbit, constant);
	bind_or_clear(r[SET_RAMP], s->ramp, ramp_usages, "ramp", ffbit, ramp);
	bind_or_clear(r[SET_CONDITION], s->condition, condition_usages, "condition", ffbit, condition);
	bind_or_clear(r[SET_PERIODIC], s->periodic, periodic_usages, "periodic", ffbit, periodic);
	if (r[POOL])
		pidff_bind_values(r[POOL], s->pool, pool_usages, false);
	if (r[DEVICE_GAIN] && !pidff_bind_values(r[DEVICE_GAIN], s->gain, gain_usages, true))
		set_bit(FF_GAIN, ffbit);
}

void pidff_send_control(struct pidff_state *s, s32 id)
{
	{
		irq_guard g(s->lock);
		s->device_control->values[0] = id;
		pidff_send(s, DEVICE_CONTROL);
	}
	// The next call writes to the same field, so this report has to leave the queue first;
	// otherwise reset and enable could overwrite each other.
	pidff_wait(s);
}

// Resets the device twice, enables its actuators, reads the pool report and sets full gain. The
// controls must be found and the pool and gain bound before this runs.
void pidff_reset(struct pidff_state *s, struct input_dev *input)
{
	pidff_send_control(s, s->control_ids[CONTROL_RESET]);
	pidff_send_control(s, s->control_ids[CONTROL_RESET]);
	pidff_send_control(s, s->control_ids[CONTROL_ENABLE]);
	pidff_fetch(s, POOL);
	const binding &simultaneous = s->pool[POOL_SIMULTANEOUS];
	// The count may still be low right after a reset, so up to 21 more fetches are made until it
	// is at least 2. A device that stays below that is kept and only gets a warning.
	if (simultaneous.field && *simultaneous.value < 2) {
		for (int n = 0; n < 21 && *simultaneous.value < 2; n++)
			pidff_fetch(s, POOL);
		if (*simultaneous.value < 2)
			printk(KERN_WARNING "hid-pidff: device reports %d simultaneous effects\n", *simultaneous.value);
	}
	if (test_bit(FF_GAIN, input->ffbit)) {
		irq_guard g(s->lock);
		pidff_put_unsigned(s->gain[0], 0xffff);
		pidff_send(s, DEVICE_GAIN);
	}
}

// Requests a block as a trial. If the device hands out the second number, it keeps the lowest for
// itself, and that one is taken as the autocentre spring: with blocks 1 to 40, getting 2 means
// that block 1 is reserved.
int pidff_probe_autocentre(struct pidff_state *s, struct input_dev *input)
{
	// The 1 is the first type in the device's list, which exists because at least one type was
	// found. Any type will do, as the block is never played.
	if (int rc = pidff_request_block(s, 1); rc) {
		printk(KERN_ERR "hid-pidff: upload request failed\n");
		return rc;
	}
	s32 block = *s->block_load[0].value;
	if (block == block_index_field(s)->logical_minimum + 1) {
		pidff_start_autocentre(s, 0xffff);
		set_bit(FF_AUTOCENTER, input->ffbit);
	} else {
		printk(KERN_NOTICE "hid-pidff: device has unknown autocenter control method\n");
	}
	// The trial block is given back in both cases, so it does not take room from real effects.
	pidff_free_block(s, block);
	return 0;
}

// The order is fixed: reports are sorted before they are bound, ids need the control fields, and
// reset and probe already send reports with all of these. Nothing here is undone on failure, as
// the caller frees the state.
int pidff_init(struct pidff_state *s, struct input_dev *input)
{
	pidff_sort_reports(s, HID_OUTPUT_REPORT);
	// Comes second, so a feature report whose first field names a kind replaces an output report
	// filed under it.
	pidff_sort_reports(s, HID_FEATURE_REPORT);
	for (int k = 0; k < REQUIRED_REPORTS; k++)
		if (!s->reports[k])
			return -19;
	bool has_envelope;
	if (int rc = pidff_bind_reports(s, &has_envelope); rc)
		return rc;
	if (int rc = pidff_find_controls(s); rc)
		return rc;
	if (int rc = pidff_find_all_ids(s); rc)
		return rc;
	pidff_declare(s, input, has_envelope);
	pidff_reset(s, input);
	return pidff_probe_autocentre(s, input);
}

struct input_dev *first_input(struct hid_device *hid)
{
	if (list_empty(&hid->inputs))
		return nullptr;
	return list_first_entry(&hid->inputs, struct hid_input_binding, link)->input;
}

} // namespace

extern "C" int pidff_attach(struct hid_device *hid)
{
	struct input_dev *input = first_input(hid);
	if (!input || list_empty(&hid->report_tables[HID_OUTPUT_REPORT].report_list))
		return -19;
	auto *s = static_cast<struct pidff_state *>(kzalloc(sizeof(struct pidff_state), GFP_KERNEL));
	if (!s)
		return -12;
	// Lock, work item and mutex are set up before pidff_init, which already takes the lock to send
	// its first reports.
	s->hid = hid;
	irq_spin_lock_init(&s->lock);
	INIT_WORK(&s->work, pidff_work);
	mutex_init(&s->io);
	if (int rc = pidff_init(s, input); rc) {
		kfree(s);
		return rc;
	}
	const binding &managed = s->pool[POOL_MANAGED];
	// Without a pool managed by the device itself this driver offers no effects. Attach still
	// returns 0 and registers no callbacks. A device that lacks the usage altogether is accepted.
	if (managed.field && *managed.value == 0) {
		printk(KERN_NOTICE "hid-pidff: device does not support device managed pool\n");
		kfree(s);
		return 0;
	}
	const struct hid_field *index = block_index_field(s);
	// Blocks 1 to 40 give 40 effects, while 1 to 100 give 100 and are cut to 64, the size of
	// block_ids. The 64-bit type keeps the subtraction from overflowing.
	s64 count = static_cast<s64>(index->logical_maximum) - index->logical_minimum + 1;
	if (int rc = input_ff_create(input, static_cast<int>(count < MAX_EFFECTS ? count : MAX_EFFECTS)); rc) {
		kfree(s);
		return rc;
	}
	struct ff_device *ff = input->ff;
	// state_of and pidff_destroy read the state back from here, so each callback depends on this
	// being set.
	ff->private_data = s;
	ff->upload = pidff_upload;
	ff->erase = pidff_erase;
	ff->playback = pidff_playback;
	ff->set_gain = pidff_gain;
	ff->set_autocenter = pidff_autocentre;
	ff->destroy = pidff_destroy;
	printk(KERN_INFO "hid-pidff: Force feedback for USB HID PID devices\n");
	return 0;
}
