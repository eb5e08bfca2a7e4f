// The PS/2 command protocol: every byte sent is acknowledged (0xfa) or
// refused (0xfe); some commands are then answered with response bytes.
// The sender sleeps on ps2dev->wait; the protocol driver's interrupt
// routine, holding the port's lock, moves the state on.
#include <quarn/bug.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ps2.h>
#include <quarn/serio.h>
#include <quarn/spinlock.h>

namespace {

unsigned long ps2_flags(struct ps2dev *ps2dev) { return READ_ONCE(ps2dev->flags); }

} // namespace

extern "C" void ps2_init(struct ps2dev *ps2dev, struct serio *serio)
{
	mutex_init(&ps2dev->cmd_mutex);
	init_waitqueue_head(&ps2dev->wait);
	ps2dev->serio = serio;
}

extern "C" int ps2_is_keyboard_id(unsigned char id)
{
	static constexpr unsigned char keyboard_ids[] = {0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47};
	for (unsigned char k : keyboard_ids)
		if (id == k)
			return 1;
	return 0;
}

// A port without write, or a failed write, gets no answer to wait for.
extern "C" int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, int timeout)
{
	{
		irqsave_guard g(ps2dev->serio->lock);
		ps2dev->nak = 1;
		ps2dev->flags |= PS2_FLAG_ACK;
	}
	if (serio_write(ps2dev->serio, byte) == 0)
		wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_ACK),
				   (long)msecs_to_jiffies((unsigned int)timeout));
	irqsave_guard g(ps2dev->serio->lock);
	ps2dev->flags &= ~PS2_FLAG_ACK;
	return ps2dev->nak ? -1 : 0;
}

extern "C" void ps2_drain(struct ps2dev *ps2dev, int count, int timeout)
{
	if (WARN_ON(count > PS2_MAX_RESPONSE))
		count = PS2_MAX_RESPONSE;
	// cmdcnt indexes cmdbuf: a negative count must not wrap to 255. With
	// nothing to collect, the next byte is data, not drained.
	if (WARN_ON(count < 0) || count == 0)
		return;
	mutex_guard m(ps2dev->cmd_mutex);
	{
		irqsave_guard g(ps2dev->serio->lock);
		ps2dev->flags = PS2_FLAG_CMD;
		ps2dev->cmdcnt = (unsigned char)count;
	}
	wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_CMD),
			   (long)msecs_to_jiffies((unsigned int)timeout));
	// Bytes after the time-out are the device's data again, not drained.
	irqsave_guard g(ps2dev->serio->lock);
	ps2dev->flags = 0;
}

// Waits for the response bytes after the command was acknowledged; they
// land in cmdbuf from the top down.
static void ps2_wait_response(struct ps2dev *ps2dev, int command)
{
	long timeout = (long)msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500);
	timeout = wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_CMD1), timeout);
	if (!READ_ONCE(ps2dev->cmdcnt) || timeout <= 0)
		return;
	// After its 0xaa a device may send its id; don't hold up one that doesn't.
	if (command == PS2_CMD_RESET_BAT && timeout > (long)msecs_to_jiffies(100))
		timeout = (long)msecs_to_jiffies(100);
	if (command == PS2_CMD_GETID) {
		irqsave_guard g(ps2dev->serio->lock);
		// A mouse sends one id byte only; a keyboard's first id byte has a second.
		if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
			ps2dev->flags = 0;
			ps2dev->cmdcnt = 0;
			timeout = 0;
		}
	}
	wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_CMD), timeout);
}

extern "C" int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
	int send = (command >> 12) & 0xf;
	int receive = (command >> 8) & 0xf;
	if (WARN_ON(receive > PS2_MAX_RESPONSE) || WARN_ON(send && !param))
		return -1;

	int rc = -1;
	mutex_lock(&ps2dev->cmd_mutex);
	{
		irqsave_guard g(ps2dev->serio->lock);
		ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
		ps2dev->cmdcnt = (unsigned char)receive;
		if (param)
			for (int i = 0; i < receive; i++)
				ps2dev->cmdbuf[receive - 1 - i] = param[i];
	}

	if (ps2_sendbyte(ps2dev, (unsigned char)(command & 0xff), command == PS2_CMD_RESET_BAT ? 1000 : 200))
		goto out;
	for (int i = 0; i < send; i++)
		if (ps2_sendbyte(ps2dev, param[i], 200))
			goto out;

	ps2_wait_response(ps2dev, command);
	{
		irqsave_guard g(ps2dev->serio->lock);
		if (param)
			for (int i = 0; i < receive; i++)
				param[i] = ps2dev->cmdbuf[receive - 1 - i];
		// A reset without the id byte that some devices add still succeeded.
		if (!ps2dev->cmdcnt || (command == PS2_CMD_RESET_BAT && ps2dev->cmdcnt == 1))
			rc = 0;
	}
out:
	{
		irqsave_guard g(ps2dev->serio->lock);
		ps2dev->flags = 0;
	}
	mutex_unlock(&ps2dev->cmd_mutex);
	return rc;
}

extern "C" int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data)
{
	switch (data) {
	case PS2_RET_ACK:
		ps2dev->nak = 0;
		break;
	case PS2_RET_NAK:
		ps2dev->nak = 1;
		break;
	case 0x00:
	case 0x03:
	case 0x04: // mouse ids sent in place of an acknowledgement
		if (ps2dev->flags & PS2_FLAG_WAITID) {
			ps2dev->nak = 0;
			break;
		}
		[[fallthrough]];
	default:
		return 0;
	}
	if (!ps2dev->nak && ps2dev->cmdcnt)
		ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
	ps2dev->flags &= ~PS2_FLAG_ACK;
	wake_up(&ps2dev->wait);
	if (data != PS2_RET_ACK)
		ps2_handle_response(ps2dev, data);
	return 1;
}

extern "C" int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data)
{
	if (ps2dev->cmdcnt)
		ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;
	if (ps2dev->flags & PS2_FLAG_CMD1) {
		ps2dev->flags &= ~PS2_FLAG_CMD1;
		if (ps2dev->cmdcnt)
			wake_up(&ps2dev->wait);
	}
	if (!ps2dev->cmdcnt) {
		ps2dev->flags &= ~PS2_FLAG_CMD;
		wake_up(&ps2dev->wait);
	}
	return 1;
}

extern "C" void ps2_cmd_aborted(struct ps2dev *ps2dev)
{
	if (ps2dev->flags & PS2_FLAG_ACK)
		ps2dev->nak = 1;
	if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
		wake_up(&ps2dev->wait);
	ps2dev->flags = 0;
}
