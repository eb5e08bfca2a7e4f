// The serio bus with its real thread: kseriod adds a port, binds a driver
// registered after it, and a byte reaches the bound driver. PS/2 commands
// sleep for real while a timer answers as the device's interrupt would.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/ps2.h>
#include <quarn/timer.h>
#include <quarn/sched.h>
#include <quarn/serio.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

int bytes_seen;
int kt_connect(struct serio *serio, struct serio_driver *drv) { return serio_open(serio, drv); }
void kt_disconnect(struct serio *serio) { serio_close(serio); }
irqreturn_t kt_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	bytes_seen += data == 0x1e;
	return IRQ_HANDLED;
}

// Waits for kseriod to make cond true.
template <class F> bool settles(F cond) { return ktest_wait_until(cond); }

void kseriod_adds_the_port_and_binds_a_later_driver(struct ktest *t)
{
	auto *port = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	KEXPECT(t, port);
	if (!port)
		return;
	strlcpy(port->name, "ktest port", sizeof(port->name));
	port->id.type = 0x7e; // a kind no real driver takes
	serio_register_port(port);
	KEXPECT(t, settles([&] { return port->registered != 0; }));

	static const struct serio_device_id ids[] = {{.type = 0x7e, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY},
						     {}};
	static struct serio_driver drv;
	drv = {};
	drv.description = "ktest serio driver";
	drv.id_table = ids;
	drv.interrupt = kt_interrupt;
	drv.connect = kt_connect;
	drv.disconnect = kt_disconnect;
	drv.driver.name = "kt_serio";
	KEXPECT_EQ(t, __serio_register_driver(&drv, nullptr, "kt_serio"), 0);
	KEXPECT(t, settles([&] { return port->drv == &drv; }));
	bytes_seen = 0;
	KEXPECT_EQ(t, serio_interrupt(port, 0x1e, 0), IRQ_HANDLED);
	KEXPECT_EQ(t, bytes_seen, 1);
	serio_unregister_driver(&drv);
	KEXPECT(t, !port->drv);
	serio_unregister_port(port);
}

// A device that answers each command byte 20 ms later, from a timer.
struct timed_device {
	struct serio port;
	struct ps2dev ps2;
	struct wheel_timer timer;
	const unsigned char *answer;
	int answer_len;
};
timed_device timed;

void timed_answer(unsigned long)
{
	irqsave_guard g(timed.port.lock);
	for (int i = 0; i < timed.answer_len; i++) {
		if (timed.ps2.flags & PS2_FLAG_ACK && ps2_handle_ack(&timed.ps2, timed.answer[i]))
			continue;
		if (timed.ps2.flags & PS2_FLAG_CMD)
			ps2_handle_response(&timed.ps2, timed.answer[i]);
	}
}

int timed_write(struct serio *, unsigned char)
{
	if (timed.answer_len)
		mod_timer(&timed.timer, jiffies + 20);
	return 0;
}

void ps2_commands_sleep_until_answered_or_timed_out(struct ktest *t)
{
	static const unsigned char keyboard[] = {0xfa, 0xab, 0x83}, mouse[] = {0x00};
	static const struct {
		const unsigned char *answer;
		int len, command, rc;
		unsigned char first, second;
		unsigned long min_ms, max_ms;
	} cases[] = {
		{keyboard, 3, PS2_CMD_GETID, 0, 0xab, 0x83, 19, 200},
		{mouse, 1, PS2_CMD_GETID, 0, 0x00, 0x55, 19, 200},
		{nullptr, 0, 0x00f4, -1, 0x55, 0x55, 199, 400}, // the acknowledgement never comes
	};
	timed = {};
	irq_spin_lock_init(&timed.port.lock);
	timed.port.write = timed_write;
	init_timer(&timed.timer);
	timed.timer.function = timed_answer;
	ps2_init(&timed.ps2, &timed.port);
	// A starved host makes any one command late; one that waits past its
	// answer is late every round.
	for (const auto &c : cases) {
		unsigned long best = ~0ul;
		for (int round = 0; round < 3 && best >= c.max_ms; round++) {
			timed.answer = c.answer;
			timed.answer_len = c.len;
			unsigned char buf[2] = {0x55, 0x55};
			unsigned long start = jiffies;
			KEXPECT_EQ(t, ps2_command(&timed.ps2, c.command == PS2_CMD_GETID ? buf : nullptr, c.command), c.rc);
			unsigned long ms = jiffies_to_msecs(jiffies - start);
			KEXPECT(t, ms >= c.min_ms);
			if (ms < best)
				best = ms;
			KEXPECT_EQ(t, buf[0], c.first);
			KEXPECT_EQ(t, buf[1], c.second);
			del_timer_sync(&timed.timer);
		}
		if (best >= c.max_ms)
			ktest_fail(t, __FILE__, __LINE__, "command %#x took at least %lu ms in each of 3 rounds", c.command,
				   best);
	}
}

} // namespace

KTEST_SUITE(serio, "serio", KTEST_LATE,
	    {"kseriod_adds_the_port_and_binds_a_later_driver", kseriod_adds_the_port_and_binds_a_later_driver},
	    {"ps2_commands_sleep_until_answered_or_timed_out", ps2_commands_sleep_until_answered_or_timed_out});
