// The mouse multiplexer: every pointing device as a PS/2 mouse on minor
// 32 + n, and "mice" (minor 63) merging them all. Readers get 3-byte
// packets, or 4 once they wrote the wheel or five-button sequence.
// Absolute devices move against a virtual screen; touchpads move
// relatively and tap to click.
#include "mousedev.h"
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/rculist.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

#undef MODULE_PARAM_PREFIX
// Input events enter through mousedev_event, which gathers motion and buttons in the device's
// packet until a sync report. The packet is then added to the queue of each reader of that device
// and of mousedev_mix, and mousedev_read turns queued records into PS/2 bytes.
// mousedev_table_mutex guards the minors, a device's mutex its open count, and a client's
// packet_lock its queue and reply bytes. Where the mutexes of mousedev_mix and of a member are
// both needed, that of mousedev_mix is taken first. mousedev_init creates mousedev_mix before it
// registers the handler, because the event and connect paths use it without a check.
#define MODULE_PARAM_PREFIX "mousedev."

// The virtual screen size also bounds each reader's pos_x and pos_y. A contact shorter than
// mousedev_tap_time milliseconds counts as a tap. Mode 0644 lets all three change at run time, so
// the code reads them at each use.
unsigned int mousedev_xres = 1024, mousedev_yres = 768, mousedev_tap_time = 200;
module_param_named(xres, mousedev_xres, uint, 0644);
module_param_named(yres, mousedev_yres, uint, 0644);
module_param_named(tap_time, mousedev_tap_time, uint, 0644);

struct mousedev *mousedev_mix;

namespace {

// A null slot is a free minor. mousedev_open takes its device reference while it holds the mutex,
// and mousedev_cleanup empties the slot under the same mutex, so a device found here can't be
// freed before the reference exists.
struct mousedev *mousedev_table[MOUSEDEV_MINORS];
DEFINE_MUTEX(mousedev_table_mutex);
// Guarded by the mutex of mousedev_mix. Each listed device carries a reference, taken in
// mixdev_add_device and dropped in mixdev_remove_device.
LIST_HEAD(mousedev_mix_list);

// The two sequences share their first three bytes and part at the fourth, so
// mousedev_client_write_byte has to track both at once.
constexpr unsigned char mousedev_imps_seq[] = {0xf3, 0xc8, 0xf3, 0x64, 0xf3, 0x50};
constexpr unsigned char mousedev_imex_seq[] = {0xf3, 0xc8, 0xf3, 0xc8, 0xf3, 0x50};

// Turns finger positions into relative motion: the distance from the position two reports back,
// scaled so that a distance equal to the whole X range makes 256 counts.
void mousedev_touchpad_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code, int value)
{
	int size, tmp;
	constexpr int frac_shift = 7;
	int *old = code == ABS_X ? mousedev->old_x : mousedev->old_y;
	// The history is a ring of four, indexed by pkt_count. Positions are stored even while no
	// motion is reported, so that the first reports of a contact fill it.
	old[mousedev->pkt_count % 4] = value;
	// With fewer than two counted reports there is no position two back, and the unsigned
	// pkt_count - 2 would wrap around.
	if (!mousedev->touch || mousedev->pkt_count < 2)
		return;
	// The X range scales both axes, so a device unit is worth the same number of counts in either
	// direction.
	size = dev->absmax[ABS_X] - dev->absmin[ABS_X];
	if (size == 0)
		size = 256 * 2;
	int delta = value - old[(mousedev->pkt_count - 2) % 4];
	if (code == ABS_X) {
		// Fixed point with 7 fraction bits. With size 5120 and a delta of 10, tmp is 10 * 256 *
		// 128 / 5120 = 64, so dx is 0 and 64 stays in frac_dx. The same delta again makes 128: dx
		// is 1 and nothing is left. Without the carry, slow movement would be lost.
		tmp = (delta * 256 * (1 << frac_shift)) / size + mousedev->frac_dx;
		mousedev->packet.dx = tmp / (1 << frac_shift);
		mousedev->frac_dx = tmp - mousedev->packet.dx * (1 << frac_shift);
	} else {
		// Negated because device Y grows downwards, while PS/2 counts upward motion as positive.
		tmp = (-delta * 256 * (1 << frac_shift)) / size + mousedev->frac_dy;
		mousedev->packet.dy = tmp / (1 << frac_shift);
		mousedev->frac_dy = tmp - mousedev->packet.dy * (1 << frac_shift);
	}
}

// Only records a screen position and marks the packet absolute. mousedev_notify_readers makes
// motion of it, separately for each reader, since each has its own last position.
void mousedev_abs_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code, int value)
{
	if (code != ABS_X && code != ABS_Y)
		return;
	unsigned int res = code == ABS_X ? mousedev_xres : mousedev_yres;
	int min = dev->absmin[code], max = dev->absmax[code];
	int size = max - min;
	// Keeps the division below defined for an axis whose two limits are equal.
	if (size == 0)
		size = res ? (int)res : 1;
	if (value > max)
		value = max;
	if (value < min)
		value = min;
	// Computed as long because the product can exceed an int. With limits 0 to 4095 and a width of
	// 1024, the value 2048 gives 2048 * 1024 / 4095 = 512. Y is then flipped, so the device's
	// lowest value becomes mousedev_yres.
	long scaled = (long)(value - min) * (long)res / size;
	if (code == ABS_X)
		mousedev->packet.x = (int)scaled;
	else
		mousedev->packet.y = (int)res - (int)scaled;
	mousedev->packet.abs_event = 1;
}

// Adds instead of assigning, so several events before one sync report sum up; mousedev_event
// zeroes the sums after delivery. Y and the wheel are subtracted because PS/2 counts them in the
// opposite direction.
void mousedev_rel_event(struct mousedev *mousedev, unsigned int code, int value)
{
	switch (code) {
	case REL_X:
		mousedev->packet.dx += value;
		break;
	case REL_Y:
		mousedev->packet.dy -= value;
		break;
	case REL_WHEEL:
		mousedev->packet.dz -= value;
		break;
	}
}

// Gives a bit number in packet.buttons, or -1 for a code that is ignored. Bits 0 to 2 go straight
// into the first PS/2 byte, while mousedev_build_packet places bits 3 and 4 according to the
// client's mode.
int mousedev_button_index(unsigned int code)
{
	switch (code) {
	case 0x14a:
	case 0x100:
	case 0x110:
		return 0;
	case 0x14b:
	case 0x101:
	case 0x111:
		return 1;
	case 0x102:
	case 0x115:
	case 0x14c:
	case 0x112:
		return 2;
	case 0x103:
	case 0x116:
	case 0x113:
		return 3;
	case 0x104:
	case 0x114:
		return 4;
	}
	return -1;
}

void mousedev_key_event(struct mousedev *mousedev, unsigned int code, int value)
{
	int index = mousedev_button_index(code);
	if (index < 0)
		return;
	if (value) {
		// Both devices are updated because mousedev_notify_readers takes the buttons from the
		// device whose readers it serves, not from the packet it is passed.
		__set_bit((unsigned long)index, &mousedev->packet.buttons);
		__set_bit((unsigned long)index, &mousedev_mix->packet.buttons);
	} else {
		__clear_bit((unsigned long)index, &mousedev->packet.buttons);
		__clear_bit((unsigned long)index, &mousedev_mix->packet.buttons);
	}
}

// Starts a new record when the buttons changed, unless the queue is full.
struct mousedev_motion *mousedev_record(struct mousedev_client *client, unsigned long buttons)
{
	// Motion with unchanged buttons merges into the head record. A button change gets a record of
	// its own, or a press and release between two reads would cancel out. With ready at 0 nothing
	// is waiting to be read, so the head record is simply reused.
	struct mousedev_motion *p = &client->packets[client->head];
	if (client->ready && p->buttons != buttons) {
		unsigned int new_head = (client->head + 1) % MOUSEDEV_PACKET_QUEUE;
		// The head record is itself in use, so all slots are taken when the next one is tail. The
		// change then merges into the head record rather than overwriting the oldest unread one.
		if (new_head != client->tail) {
			p = &client->packets[client->head = new_head];
			// The slot may still hold values from its last trip round the ring.
			memset(p, 0, sizeof(struct mousedev_motion));
		}
	}
	return p;
}

int mousedev_clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Adds one packet to the queue of each reader of mousedev. The packet may come from another
// device, as when a member's packet goes to the readers of mousedev_mix.
void mousedev_notify_readers(struct mousedev *mousedev, struct mousedev_hw_data *packet)
{
	bool wake = false;
	// RCU lets the event path walk the list without client_lock. mousedev_detach_client waits for
	// such walks to end before its caller frees the client.
	rcu_read_lock();
	struct mousedev_client *client;
	list_for_each_entry_rcu(client, &mousedev->client_list, node)
	{
		bool ready;
		{
			irqs_off_guard g(client->packet_lock);
			struct mousedev_motion *p = mousedev_record(client, mousedev->packet.buttons);
			// An absolute position becomes motion from where this reader's pointer last was. With
			// pos_x at 512, a packet x of 600 queues a dx of 88 and leaves pos_x at 600.
			if (packet->abs_event) {
				p->dx += packet->x - client->pos_x;
				p->dy += packet->y - client->pos_y;
				client->pos_x = packet->x;
				client->pos_y = packet->y;
			}
			// Relative motion moves the tracked position too, so a later absolute packet starts
			// from the right place. Only the position is clamped to the screen; the queued motion
			// is not.
			client->pos_x = mousedev_clamp(client->pos_x + packet->dx, 0, (int)mousedev_xres);
			client->pos_y = mousedev_clamp(client->pos_y + packet->dy, 0, (int)mousedev_yres);
			p->dx += packet->dx;
			p->dy += packet->dy;
			p->dz += packet->dz;
			p->buttons = mousedev->packet.buttons;
			// last_buttons is the state at the time the queue last ran dry, so a button change
			// without motion also makes the client ready. A packet that changes nothing leaves
			// ready as it was.
			if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons)
				client->ready = 1;
			ready = client->ready;
		}
		// Done after packet_lock is released but still inside the RCU section, which keeps the
		// client alive.
		if (ready) {
			kill_fasync(&client->fasync, SIGIO, POLL_IN);
			wake = true;
		}
	}
	rcu_read_unlock();
	if (wake)
		wake_up_interruptible(&mousedev->wait);
}

void mousedev_touchpad_touch(struct mousedev *mousedev, int value)
{
	if (value) {
		// touch holds the start time of the contact, and 0 means no contact. A repeated report
		// must not move the start, or a long contact could pass for a tap.
		if (!mousedev->touch)
			mousedev->touch = jiffies;
		return;
	}
	// A short contact is a click of the left button, without motion.
	if (mousedev->touch && time_before(jiffies, mousedev->touch + msecs_to_jiffies(mousedev_tap_time))) {
		// This queues the press. The bits are cleared again below, so the next sync report
		// delivers the release. The packet of mousedev_mix is passed because only its buttons are
		// ever written and its motion stays zero, while the touchpad's own packet may hold some.
		__set_bit(0, &mousedev->packet.buttons);
		__set_bit(0, &mousedev_mix->packet.buttons);
		mousedev_notify_readers(mousedev, &mousedev_mix->packet);
		mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
		__clear_bit(0, &mousedev->packet.buttons);
		__clear_bit(0, &mousedev_mix->packet.buttons);
	}
	// Forgets the old positions and fractions, so the next contact doesn't make the pointer jump
	// from where the last one ended.
	mousedev->touch = mousedev->pkt_count = 0;
	mousedev->frac_dx = mousedev->frac_dy = 0;
}

void mousedev_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	auto *mousedev = static_cast<struct mousedev *>(handle->priv);
	struct input_dev *dev = handle->dev;
	bool touchpad = test_bit(BTN_TOOL_FINGER, dev->keybit);
	switch (type) {
	case EV_ABS:
		if (test_bit(0x120, dev->keybit)) // a joystick
			return;
		if (touchpad)
			mousedev_touchpad_event(dev, mousedev, code, value);
		else
			mousedev_abs_event(dev, mousedev, code, value);
		break;
	case EV_REL:
		mousedev_rel_event(mousedev, code, value);
		break;
	case EV_KEY:
		// Value 2 is autorepeat, which doesn't change a button's state.
		if (value == 2)
			break;
		if (code == BTN_TOUCH && touchpad)
			mousedev_touchpad_touch(mousedev, value);
		else
			mousedev_key_event(mousedev, code, value);
		break;
	case EV_SYN:
		if (code != SYN_REPORT)
			break;
		if (mousedev->touch) {
			// The ring advances only during a contact, and after the events of this report have
			// filled their slot.
			mousedev->pkt_count++;
			// Input core drops repeated values: keep the last one.
			mousedev->old_x[mousedev->pkt_count % 4] = mousedev->old_x[(mousedev->pkt_count - 1) % 4];
			mousedev->old_y[mousedev->pkt_count % 4] = mousedev->old_y[(mousedev->pkt_count - 1) % 4];
		}
		// Both calls come before the reset below, as the readers of mousedev_mix get this same
		// packet. Motion is zeroed because it has been handed over; buttons stay because they are
		// a state, not a change.
		mousedev_notify_readers(mousedev, &mousedev->packet);
		mousedev_notify_readers(mousedev_mix, &mousedev->packet);
		mousedev->packet.dx = mousedev->packet.dy = mousedev->packet.dz = 0;
		mousedev->packet.abs_event = 0;
		break;
	}
}

// Members of "mice" opened on its behalf, under "mice"'s mutex.
void mixdev_open_devices()
{
	// Only the first reader opens the members; later ones just raise the count.
	if (mousedev_mix->open++)
		return;
	struct mousedev *m;
	list_for_each_entry(m, &mousedev_mix_list, mixdev_node)
	{
		// A member that fails to open is passed over without failing the reader. mixdev_open marks
		// those that did open, so that mixdev_close_devices closes only them.
		if (!m->mixdev_open && mousedev_open_device(m) == 0)
			m->mixdev_open = 1;
	}
}

void mixdev_close_devices()
{
	if (--mousedev_mix->open)
		return;
	struct mousedev *m;
	list_for_each_entry(m, &mousedev_mix_list, mixdev_node)
	{
		if (m->mixdev_open) {
			m->mixdev_open = 0;
			mousedev_close_device(m);
		}
	}
}

// Runs when the last reference goes. That may be a reader's, long after the device was unplugged,
// so the input device is held until here.
void mousedev_free(struct device *dev)
{
	struct mousedev *mousedev = container_of(dev, struct mousedev, dev);
	input_put_device(mousedev->handle.dev);
	kfree(mousedev);
}

// Wakes blocked readers so they look at exist again. mousedev_cleanup has to clear it first, or
// they would go back to sleep.
void mousedev_hangup(struct mousedev *mousedev)
{
	spin_guard g(mousedev->client_lock);
	struct mousedev_client *client;
	list_for_each_entry(client, &mousedev->client_list, node)
	{
		kill_fasync(&client->fasync, SIGIO, POLL_HUP);
	}
	wake_up_interruptible(&mousedev->wait);
}

void mousedev_cleanup(struct mousedev *mousedev)
{
	{
		// Under this mutex mousedev_open_device either finishes its counting first or finds the
		// device gone. From here on mousedev_close_device leaves the count and the handle alone.
		mutex_guard g(mousedev->mutex);
		mousedev->exist = 0;
	}
	mousedev_hangup(mousedev);
	{
		mutex_guard g(mousedev_table_mutex);
		mousedev_table[mousedev->minor] = nullptr;
	}
	// Readers may still hold the device; its handle closes now.
	if (mousedev->minor != MOUSEDEV_MIX && mousedev->open) {
		mousedev->open = 0;
		input_close_device(&mousedev->handle);
	}
}

// Returns the device or an ERR_PTR, never null. The device becomes reachable through its minor
// before device_add, so whatever an opener needs must be set up before the table entry.
struct mousedev *mousedev_create(struct input_dev *dev, struct input_handler *handler, int minor)
{
	auto *mousedev = static_cast<struct mousedev *>(kzalloc(sizeof(struct mousedev), GFP_KERNEL));
	if (!mousedev)
		return static_cast<struct mousedev *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&mousedev->client_list);
	INIT_LIST_HEAD(&mousedev->mixdev_node);
	spin_lock_init(&mousedev->client_lock);
	mutex_init(&mousedev->mutex);
	init_waitqueue_head(&mousedev->wait);
	if (minor == MOUSEDEV_MIX)
		strlcpy(mousedev->name, "mice", sizeof(mousedev->name));
	else
		snprintf(mousedev->name, sizeof(mousedev->name), "mouse%d", minor);
	mousedev->minor = minor;
	mousedev->exist = 1;
	mousedev->handle.dev = input_get_device(dev);
	mousedev->handle.name = mousedev->name;
	mousedev->handle.handler = handler;
	mousedev->handle.priv = mousedev;

	// From here on the reference count owns the memory. Error paths must call put_device, which
	// ends in mousedev_free, and release has to be set before the first of them.
	device_initialize(&mousedev->dev);
	(void)dev_set_name(&mousedev->dev, "%s", mousedev->name);
	mousedev->dev.cls = &input_class;
	if (dev)
		mousedev->dev.parent = &dev->dev;
	mousedev->dev.devt = MKDEV(INPUT_MAJOR, MOUSEDEV_MINOR_BASE + minor);
	mousedev->dev.release = mousedev_free;

	int error = 0;
	// mousedev_mix has no input device behind it and gets its events from its members, so it
	// registers no handle.
	if (minor != MOUSEDEV_MIX)
		error = input_register_handle(&mousedev->handle);
	if (error) {
		put_device(&mousedev->dev);
		return static_cast<struct mousedev *>(ERR_PTR(error));
	}
	{
		mutex_guard g(mousedev_table_mutex);
		mousedev_table[minor] = mousedev;
	}
	error = device_add(&mousedev->dev);
	if (error) {
		// Empties the table slot and wakes a reader who opened the minor after it was published.
		mousedev_cleanup(mousedev);
		if (minor != MOUSEDEV_MIX)
			input_unregister_handle(&mousedev->handle);
		put_device(&mousedev->dev);
		return static_cast<struct mousedev *>(ERR_PTR(error));
	}
	return mousedev;
}

void mousedev_destroy(struct mousedev *mousedev)
{
	device_del(&mousedev->dev);
	// Closes a handle that is still open before it gets unregistered. put_device comes last
	// because it may free the structure.
	mousedev_cleanup(mousedev);
	if (mousedev->minor != MOUSEDEV_MIX)
		input_unregister_handle(&mousedev->handle);
	put_device(&mousedev->dev);
}

int mixdev_add_device(struct mousedev *mousedev)
{
	if (int err = mutex_lock_interruptible(&mousedev_mix->mutex); err)
		return err;
	int retval = 0;
	// With readers already on mousedev_mix, the new member must be opened here, since
	// mixdev_open_devices opens members only for the first reader.
	if (mousedev_mix->open) {
		retval = mousedev_open_device(mousedev);
		if (!retval)
			mousedev->mixdev_open = 1;
	}
	if (!retval) {
		get_device(&mousedev->dev);
		list_add_tail(&mousedev->mixdev_node, &mousedev_mix_list);
	}
	mutex_unlock(&mousedev_mix->mutex);
	return retval;
}

void mixdev_remove_device(struct mousedev *mousedev)
{
	{
		mutex_guard g(mousedev_mix->mutex);
		// Gives back the open held for mousedev_mix. This has to come before mousedev_destroy,
		// while exist is still set and mousedev_close_device still counts.
		if (mousedev->mixdev_open) {
			mousedev->mixdev_open = 0;
			mousedev_close_device(mousedev);
		}
		list_del_init(&mousedev->mixdev_node);
	}
	put_device(&mousedev->dev);
}

int mousedev_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	int minor;
	{
		mutex_guard g(mousedev_table_mutex);
		// Takes the lowest free minor. Slot 31, MOUSEDEV_MIX, lies in this range too, but
		// mousedev_init has filled it already, so ordinary devices get 0 to 30.
		for (minor = 0; minor < MOUSEDEV_MINORS; minor++)
			if (!mousedev_table[minor])
				break;
	}
	if (minor == MOUSEDEV_MINORS) {
		printk(KERN_ERR "mousedev: no more free mousedev devices\n");
		return -ENFILE;
	}
	struct mousedev *mousedev = mousedev_create(dev, handler, minor);
	if (IS_ERR(mousedev))
		return (int)PTR_ERR(mousedev);
	// On failure the device was neither listed nor left open for mousedev_mix, so destroying it is
	// enough.
	if (int error = mixdev_add_device(mousedev); error) {
		mousedev_destroy(mousedev);
		return error;
	}
	return 0;
}

void mousedev_disconnect(struct input_handle *handle)
{
	auto *mousedev = static_cast<struct mousedev *>(handle->priv);
	mixdev_remove_device(mousedev);
	mousedev_destroy(mousedev);
}

// A packet from the oldest queued record; the client's lock is held.
void mousedev_build_packet(struct mousedev_client *client, signed char *ps2_data)
{
	struct mousedev_motion *p = &client->packets[client->tail];
	// Bit 3 is always set, bits 4 and 5 carry the signs of dx and dy, and bits 0 to 2 the buttons.
	// A dx of -5 and a dy of 3 with button 0 held give 0x08 | 0x10 | 0x01 = 0x19.
	ps2_data[0] = (signed char)(0x08 | ((p->dx < 0) << 4) | ((p->dy < 0) << 5) | (p->buttons & 0x07));
	ps2_data[1] = (signed char)mousedev_clamp(p->dx, -127, 127);
	ps2_data[2] = (signed char)mousedev_clamp(p->dy, -127, 127);
	// What doesn't fit stays in the record for the next packet: a dx of 200 goes out as 127 and
	// then 73.
	p->dx -= ps2_data[1];
	p->dy -= ps2_data[2];
	switch (client->mode) {
	case MOUSEDEV_EMUL_EXPS: {
		int dz = mousedev_clamp(p->dz, -7, 7);
		// The wheel shares its byte with buttons 3 and 4, hence the limit of 7. A dz of -1 with
		// button 3 held gives 0x0f | 0x10 = 0x1f.
		ps2_data[3] = (signed char)((dz & 0x0f) | ((p->buttons & 0x18) << 1));
		p->dz -= dz;
		client->bufsiz = 4;
		break;
	}
	case MOUSEDEV_EMUL_IMPS:
		// This format has no bits for buttons 3 and 4, so button 4 shows up as bit 1 and button 3
		// as bit 2.
		ps2_data[0] |= (signed char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
		ps2_data[3] = (signed char)mousedev_clamp(p->dz, -127, 127);
		p->dz -= ps2_data[3];
		client->bufsiz = 4;
		break;
	case MOUSEDEV_EMUL_PS2:
	default:
		ps2_data[0] |= (signed char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
		// Three-byte packets carry no wheel. If dz stayed, the record would never count as drained
		// below.
		p->dz = 0;
		client->bufsiz = 3;
		break;
	}
	// A record is left only once all its motion is sent. The last one stays in place, because
	// mousedev_record goes on filling it, and its buttons become the state that later changes are
	// compared with.
	if (!p->dx && !p->dy && !p->dz) {
		if (client->tail == client->head) {
			client->ready = 0;
			client->last_buttons = p->buttons;
		} else {
			client->tail = (client->tail + 1) % MOUSEDEV_PACKET_QUEUE;
		}
	}
}

// Puts the answer to one written byte into ps2, replacing whatever was still unread there. The
// caller holds packet_lock.
void mousedev_generate_response(struct mousedev_client *client, unsigned char command)
{
	client->ps2[0] = (signed char)0xfa; // acknowledge
	switch (command) {
	case 0xeb: // poll
		// The packet goes behind the acknowledge byte, hence the extra count. That makes at most 1
		// + 4 bytes, within the six of ps2.
		mousedev_build_packet(client, &client->ps2[1]);
		client->bufsiz++;
		break;
	case 0xf2: // get id
		// Tells a client which mode its sequence has selected.
		client->ps2[1] = client->mode == MOUSEDEV_EMUL_EXPS ? 4 : client->mode == MOUSEDEV_EMUL_IMPS ? 3 : 0;
		client->bufsiz = 2;
		break;
	case 0xe9: // status
		client->ps2[1] = 0x60;
		client->ps2[2] = 3;
		client->ps2[3] = (signed char)200;
		client->bufsiz = 4;
		break;
	case 0xff: // reset
		client->impsseq = client->imexseq = 0;
		client->mode = MOUSEDEV_EMUL_PS2;
		client->ps2[1] = (signed char)0xaa;
		client->ps2[2] = 0x00;
		client->bufsiz = 3;
		break;
	default:
		client->bufsiz = 1;
		break;
	}
	client->buffer = client->bufsiz;
}

int mousedev_open(struct inode *inode, struct file *file)
{
	// Unsigned, so a minor below 32 wraps to a huge value and fails the range test too.
	unsigned int i = MINOR(inode->i_rdev) - MOUSEDEV_MINOR_BASE;
	if (i >= MOUSEDEV_MINORS)
		return -ENODEV;
	struct mousedev *mousedev;
	{
		if (int err = mutex_lock_interruptible(&mousedev_table_mutex); err)
			return err;
		mousedev = mousedev_table[i];
		if (mousedev)
			get_device(&mousedev->dev);
		mutex_unlock(&mousedev_table_mutex);
	}
	if (!mousedev)
		return -ENODEV;
	auto *client = static_cast<struct mousedev_client *>(kzalloc(sizeof(struct mousedev_client), GFP_KERNEL));
	if (!client) {
		put_device(&mousedev->dev);
		return -ENOMEM;
	}
	irq_spin_lock_init(&client->packet_lock);
	// Starts in the middle of the screen. The zeroed allocation already means MOUSEDEV_EMUL_PS2
	// and an empty queue.
	client->pos_x = (int)mousedev_xres / 2;
	client->pos_y = (int)mousedev_yres / 2;
	client->mousedev = mousedev;
	// The event path can reach the client from here on, so its lock and position have to be ready.
	mousedev_attach_client(mousedev, client);
	if (int error = mousedev_open_device(mousedev); error) {
		mousedev_detach_client(mousedev, client);
		kfree(client);
		put_device(&mousedev->dev);
		return error;
	}
	file->private_data = client;
	return 0;
}

int mousedev_fasync(int fd, struct file *file, int on)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	int retval = fasync_helper(fd, file, on, &client->fasync);
	return retval < 0 ? retval : 0;
}

int mousedev_release(struct inode *, struct file *file)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	(void)mousedev_fasync(-1, file, 0);
	// Detaching waits until no event can still touch the client, so it can be freed next. The
	// device reference goes last, since mousedev_close_device still needs the device.
	mousedev_detach_client(mousedev, client);
	kfree(client);
	mousedev_close_device(mousedev);
	put_device(&mousedev->dev);
	return 0;
}

ssize_t mousedev_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	// Each byte takes effect as it is copied, so a fault midway leaves the earlier ones applied.
	// Each answer replaces the one before, so after a long write only the reply to the last byte
	// can be read.
	for (size_t i = 0; i < count; i++) {
		unsigned char c;
		if (copy_from_user(&c, buffer + i, 1))
			return -EFAULT;
		mousedev_client_write_byte(client, c);
	}
	kill_fasync(&client->fasync, SIGIO, POLL_IN);
	wake_up_interruptible(&client->mousedev->wait);
	return (ssize_t)count;
}

ssize_t mousedev_read(struct file *file, char *buffer, size_t count, loff_t *)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	// A device that is gone isn't reported as -EAGAIN: the wait returns at once and the read ends
	// in -ENODEV.
	if (!client->ready && !client->buffer && mousedev->exist && (file->f_flags & O_NONBLOCK))
		return -EAGAIN;
	int retval = wait_event_interruptible(mousedev->wait,
					      !READ_ONCE(mousedev->exist) || READ_ONCE(client->ready) ||
						      READ_ONCE(client->buffer));
	if (retval)
		return retval;
	if (!mousedev->exist)
		return -ENODEV;
	// The bytes pass through the stack because copy_to_user can fault and sleep, which must not
	// happen under packet_lock.
	signed char data[sizeof(client->ps2)];
	{
		irqsave_guard g(client->packet_lock);
		if (!client->buffer && client->ready) {
			mousedev_build_packet(client, client->ps2);
			client->buffer = client->bufsiz;
		}
		if (count > client->buffer)
			count = client->buffer;
		// Skips what was read before. With bufsiz 4, a 3-byte read leaves buffer at 1, and the
		// next read starts at ps2[3].
		memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
		client->buffer = (unsigned char)(client->buffer - count);
	}
	if (copy_to_user(buffer, data, count))
		return -EFAULT;
	return (ssize_t)count;
}

unsigned int mousedev_poll(struct file *file, poll_table *wait)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	poll_wait(file, &mousedev->wait, wait);
	return ((client->ready || client->buffer) ? (POLLIN | POLLRDNORM) : 0) |
	       (mousedev->exist ? 0 : (POLLHUP | POLLERR));
}

const struct file_operations mousedev_fops = {
	.read = mousedev_read,
	.write = mousedev_write,
	.poll = mousedev_poll,
	.open = mousedev_open,
	.release = mousedev_release,
	.fasync = mousedev_fasync,
};

// Mice, wheels, touchscreens, touchpads, tablets.
constexpr struct input_device_id mousedev_id(unsigned long ev, unsigned int key, unsigned int axis_kind,
					     unsigned long axes)
{
	struct input_device_id id = {};
	id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT |
		   (axis_kind == EV_REL ? INPUT_DEVICE_ID_MATCH_RELBIT : INPUT_DEVICE_ID_MATCH_ABSBIT);
	id.evbit[0] = ev;
	// Key 272 sets bit 16 of word 4. A key of 0 leaves keybit empty, as the wheel-only entry
	// needs.
	if (key)
		id.keybit[key / 64] = 1ul << (key % 64);
	if (axis_kind == EV_REL)
		id.relbit[0] = axes;
	else
		id.absbit[0] = axes;
	return id;
}

constexpr unsigned long bit(unsigned int n) { return 1ul << n; }

const struct input_device_id mousedev_ids[] = {
	mousedev_id(bit(EV_KEY) | bit(EV_REL), BTN_LEFT, EV_REL, bit(REL_X) | bit(REL_Y)),
	mousedev_id(bit(EV_KEY) | bit(EV_REL), 0, EV_REL, bit(REL_WHEEL)),
	mousedev_id(bit(EV_KEY) | bit(EV_ABS), BTN_TOUCH, EV_ABS, bit(ABS_X) | bit(ABS_Y)),
	mousedev_id(bit(EV_KEY) | bit(EV_ABS), BTN_TOOL_FINGER, EV_ABS,
		    bit(ABS_X) | bit(ABS_Y) | bit(ABS_PRESSURE) | bit(ABS_TOOL_WIDTH)),
	mousedev_id(bit(EV_KEY) | bit(EV_ABS), BTN_LEFT, EV_ABS, bit(ABS_X) | bit(ABS_Y)),
	{},
};

} // namespace

int mousedev_open_device(struct mousedev *mousedev)
{
	if (int err = mutex_lock_interruptible(&mousedev->mutex); err)
		return err;
	int retval = 0;
	if (mousedev->minor == MOUSEDEV_MIX) {
		mixdev_open_devices();
	} else if (!mousedev->exist) {
		retval = -ENODEV;
	} else if (!mousedev->open++) {
		// Only the first open reaches the input core. If it fails, the count is taken back so that
		// the next caller tries again.
		retval = input_open_device(&mousedev->handle);
		if (retval)
			mousedev->open--;
	}
	mutex_unlock(&mousedev->mutex);
	return retval;
}

void mousedev_close_device(struct mousedev *mousedev)
{
	// After unplugging, mousedev_cleanup has closed the handle and zeroed the count. Without the
	// exist test the count would then go below zero.
	mutex_guard g(mousedev->mutex);
	if (mousedev->minor == MOUSEDEV_MIX)
		mixdev_close_devices();
	else if (mousedev->exist && !--mousedev->open)
		input_close_device(&mousedev->handle);
}

struct input_handler mousedev_handler = {
	.event = mousedev_event,
	.connect = mousedev_connect,
	.disconnect = mousedev_disconnect,
	.fops = &mousedev_fops,
	.minor = MOUSEDEV_MINOR_BASE,
	.name = "mousedev",
	.id_table = mousedev_ids,
};

// For callers that don't hold packet_lock. mousedev_generate_response runs with it held and calls
// mousedev_build_packet directly.
void mousedev_packet(struct mousedev_client *client, signed char *ps2_data)
{
	irqsave_guard g(client->packet_lock);
	mousedev_build_packet(client, ps2_data);
}

void mousedev_client_write_byte(struct mousedev_client *client, unsigned char c)
{
	irqsave_guard g(client->packet_lock);
	// A mismatch starts that sequence over. For f3 c8 f3 c8 f3 50, both counts reach 3; the fourth
	// byte takes imexseq to 4 and sets impsseq to 0, and the sixth completes the first sequence
	// and selects MOUSEDEV_EMUL_EXPS.
	if (c == mousedev_imex_seq[client->imexseq]) {
		if (++client->imexseq == sizeof(mousedev_imex_seq)) {
			client->imexseq = 0;
			client->mode = MOUSEDEV_EMUL_EXPS;
		}
	} else {
		client->imexseq = 0;
	}
	if (c == mousedev_imps_seq[client->impsseq]) {
		if (++client->impsseq == sizeof(mousedev_imps_seq)) {
			client->impsseq = 0;
			client->mode = MOUSEDEV_EMUL_IMPS;
		}
	} else {
		client->impsseq = 0;
	}
	// Comes after the matching, so that a reset command clears both counts and the mode for good.
	mousedev_generate_response(client, c);
}

void mousedev_attach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
	{
		spin_guard g(mousedev->client_lock);
		list_add_tail_rcu(&client->node, &mousedev->client_list);
	}
	synchronize_rcu();
}

void mousedev_detach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
	{
		spin_guard g(mousedev->client_lock);
		list_del_rcu(&client->node);
	}
	// Returns only when no walk in mousedev_notify_readers can still see the client, as callers
	// free it right afterwards.
	synchronize_rcu();
}

int __init mousedev_init(void)
{
	mousedev_mix = mousedev_create(nullptr, &mousedev_handler, MOUSEDEV_MIX);
	if (IS_ERR(mousedev_mix)) {
		int err = (int)PTR_ERR(mousedev_mix);
		mousedev_mix = nullptr;
		return err;
	}
	if (int error = input_register_handler(&mousedev_handler); error) {
		mousedev_destroy(mousedev_mix);
		mousedev_mix = nullptr;
		return error;
	}
	printk(KERN_INFO "mice: PS/2 mouse device common for all mice\n");
	return 0;
}
device_initcall(mousedev_init);
