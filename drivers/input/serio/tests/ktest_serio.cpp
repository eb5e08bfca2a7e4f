// The serio bus with its real thread: kseriod adds a port, binds a driver
// registered after it, and a byte reaches the bound driver.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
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

// Waits up to a second for kseriod to make cond true.
template <class F> bool settles(F cond)
{
	for (int i = 0; i < 100 && !cond(); i++)
		msleep(10);
	return cond();
}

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

} // namespace

KTEST_SUITE(serio, "serio", KTEST_LATE,
	    {"kseriod_adds_the_port_and_binds_a_later_driver", kseriod_adds_the_port_and_binds_a_later_driver});
