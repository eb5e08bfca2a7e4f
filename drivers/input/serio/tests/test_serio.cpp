// The serio bus with kseriod's turns run by hand: which events the queue
// keeps, duplicates dropped behind a handled event, a parent unregistered
// before its child was added, binding by hand through drvctl and
// bind_mode, and bytes on an unbound port.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../serio_internal.h"
#include "host_shims.h"

extern "C" {
// One thread: the locks have nothing to wait for.
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
int mutex_lock_interruptible(struct mutex *lock) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
struct resource iomem_resource, ioport_resource;
int insert_resource(struct resource *parent, struct resource *res) { return 0; }
int release_resource(struct resource *res) { return 0; }
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "%lx", address); }
}

namespace {

// The queue as (type, object) pairs, oldest first.
std::vector<std::pair<int, void *>> queued()
{
	std::vector<std::pair<int, void *>> out;
	struct serio_event *e;
	list_for_each_entry(e, &serio_event_list, node)
	{
		out.emplace_back(e->type, e->object);
	}
	return out;
}

void drain()
{
	while (!list_empty(&serio_event_list))
		serio_handle_event();
}

std::vector<std::string> calls; // what ports and drivers were asked to do

int port_start(struct serio *serio)
{
	calls.push_back(std::string("start ") + serio->name);
	return 0;
}
void port_stop(struct serio *serio) { calls.push_back(std::string("stop ") + serio->name); }

struct serio *new_port(const char *name, u8 type, struct serio *parent = nullptr)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	strlcpy(serio->name, name, sizeof(serio->name));
	strlcpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
	serio->id.type = type;
	serio->start = port_start;
	serio->stop = port_stop;
	serio->parent = parent;
	return serio;
}

int drv_connect(struct serio *serio, struct serio_driver *drv)
{
	calls.push_back(std::string("connect ") + serio->name);
	return serio_open(serio, drv);
}
void drv_disconnect(struct serio *serio)
{
	calls.push_back(std::string("disconnect ") + serio->name);
	serio_close(serio);
}
irqreturn_t drv_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	calls.push_back("byte " + std::to_string(data));
	return IRQ_HANDLED;
}

const struct serio_device_id kbd_ids[] = {{.type = SERIO_8042_XL, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY},
					  {}};

struct serio_driver make_driver(const char *name, bool manual)
{
	struct serio_driver drv = {};
	drv.description = "test keyboard";
	drv.id_table = kbd_ids;
	drv.manual_bind = manual;
	drv.interrupt = drv_interrupt;
	drv.connect = drv_connect;
	drv.disconnect = drv_disconnect;
	drv.driver.name = name;
	return drv;
}

struct device_attribute *port_attr(const char *name)
{
	for (struct device_attribute *a = serio_bus.dev_attrs; a->attr.name; a++)
		if (!strcmp(a->attr.name, name))
			return a;
	return nullptr;
}

ssize_t write_attr(struct serio *serio, const char *name, const char *text)
{
	return port_attr(name)->store(&serio->dev, port_attr(name), text, strlen(text));
}

std::string read_attr(struct serio *serio, const char *name)
{
	char buf[4096];
	const ssize_t n = port_attr(name)->show(&serio->dev, port_attr(name), buf);
	return std::string(buf, n > 0 ? (size_t)n : 0);
}

struct serio_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(bus_register(&serio_bus), 0);
		}
		done = true;
	}
	void SetUp() override
	{
		calls.clear();
		host_log.clear();
	}
	void TearDown() override { EXPECT_TRUE(list_empty(&serio_event_list)); }
};

TEST_F(serio_fixture, queue_keeps_one_of_a_repeated_event_but_all_of_an_interleaved_run)
{
	const long live = host_kmalloc_live;
	int a, b;
	ASSERT_EQ(serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT), 0);
	ASSERT_EQ(serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT), 0);
	EXPECT_EQ(queued().size(), 1u);
	serio_remove_pending_events(&a);

	ASSERT_EQ(serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT), 0);
	ASSERT_EQ(serio_queue_event(&b, nullptr, SERIO_RESCAN_PORT), 0);
	ASSERT_EQ(serio_queue_event(&a, nullptr, SERIO_RECONNECT_CHAIN), 0);
	ASSERT_EQ(serio_queue_event(&b, nullptr, SERIO_RESCAN_PORT), 0); // b's newest is a rescan
	ASSERT_EQ(serio_queue_event(&a, nullptr, SERIO_RESCAN_PORT), 0);
	const std::vector<std::pair<int, void *>> want = {
		{SERIO_RESCAN_PORT, &a}, {SERIO_RESCAN_PORT, &b}, {SERIO_RECONNECT_CHAIN, &a}, {SERIO_RESCAN_PORT, &a}};
	EXPECT_EQ(queued(), want);
	serio_remove_pending_events(&a);
	EXPECT_EQ(queued(), (std::vector<std::pair<int, void *>>{{SERIO_RESCAN_PORT, &b}}));
	serio_remove_pending_events(&b);
	EXPECT_EQ(host_kmalloc_live, live);
}

// A port's start that queues more for itself while its registration is
// being handled: the same event right behind goes, the rest stays.
std::vector<int> start_queues;
int queueing_start(struct serio *serio)
{
	for (int type : start_queues)
		EXPECT_EQ(serio_queue_event(serio, nullptr, type), 0);
	return 0;
}

TEST_F(serio_fixture, handled_event_takes_its_duplicates_behind_it_up_to_another_type)
{
	struct serio *port = new_port("dup", SERIO_8042);
	port->start = queueing_start;
	serio_register_port(port);
	EXPECT_EQ(dev_name(&port->dev), std::string("serio0"));
	start_queues = {SERIO_REGISTER_PORT, SERIO_RESCAN_PORT, SERIO_REGISTER_PORT};
	serio_handle_event();
	start_queues.clear();
	EXPECT_EQ(queued(), (std::vector<std::pair<int, void *>>{{SERIO_RESCAN_PORT, port}, {SERIO_REGISTER_PORT, port}}));
	serio_remove_pending_events(port);
	serio_unregister_port(port);
}

TEST_F(serio_fixture, parent_unregistered_before_its_child_was_added)
{
	const long live = host_kmalloc_live;
	struct serio *parent = new_port("parent", SERIO_8042);
	serio_register_port(parent);
	drain();
	struct serio *child = new_port("child", SERIO_8042, parent);
	serio_register_port(child);
	EXPECT_EQ(child->depth, 1u);
	ASSERT_EQ(serio_queue_event(child, nullptr, SERIO_RESCAN_PORT), 0);
	calls.clear();
	serio_unregister_port(parent);
	EXPECT_TRUE(list_empty(&serio_event_list));
	EXPECT_EQ(calls, (std::vector<std::string>{"stop parent"})); // the child never started
	EXPECT_EQ(host_kmalloc_live, live) << "both records freed, and the child's events";
}

TEST_F(serio_fixture, manual_driver_binds_only_through_drvctl)
{
	struct serio_driver drv = make_driver("kt_kbd", true);
	ASSERT_EQ(__serio_register_driver(&drv, nullptr, "kt_kbd"), 0);
	struct serio *port = new_port("kbd port", SERIO_8042_XL);
	serio_register_port(port);
	drain();
	EXPECT_EQ(port->drv, nullptr);
	EXPECT_EQ(read_attr(port, "modalias"), "serio:ty06pr00id00ex00\n");
	EXPECT_EQ(read_attr(port, "description"), "kbd port\n");
	EXPECT_EQ(read_attr(port, "bind_mode"), "auto\n");

	calls.clear();
	EXPECT_EQ(write_attr(port, "drvctl", "kt_kbd"), 6);
	EXPECT_EQ(port->drv, &drv);
	EXPECT_EQ(port->dev.driver, &drv.driver);
	EXPECT_EQ(calls, (std::vector<std::string>{"connect kbd port"}));

	struct {
		const char *file, *text;
		ssize_t want;
	} const refused[] = {
		{"drvctl", "none\n", -EINVAL},
		{"drvctl", "no_such_driver", -EINVAL},
		{"bind_mode", "manual\n", -EINVAL},
		{"bind_mode", "sometimes", -EINVAL},
	};
	for (const auto &r : refused)
		EXPECT_EQ(write_attr(port, r.file, r.text), r.want) << r.file << " " << r.text;
	EXPECT_EQ(port->drv, &drv);
	EXPECT_EQ(read_attr(port, "bind_mode"), "auto\n");

	calls.clear();
	EXPECT_EQ(write_attr(port, "drvctl", "none"), 4);
	EXPECT_EQ(port->drv, nullptr);
	EXPECT_EQ(port->dev.driver, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"disconnect kbd port"}));
	EXPECT_EQ(write_attr(port, "bind_mode", "manual"), 6);
	EXPECT_EQ(read_attr(port, "bind_mode"), "manual\n");

	serio_unregister_port(port);
	serio_unregister_driver(&drv);
}

TEST_F(serio_fixture, automatic_driver_binds_at_its_attach_event)
{
	struct serio *port = new_port("kbd port", SERIO_8042_XL);
	struct serio *aux = new_port("aux port", SERIO_8042);
	serio_register_port(port);
	serio_register_port(aux);
	drain();
	struct serio_driver drv = make_driver("kt_auto", false);
	ASSERT_EQ(__serio_register_driver(&drv, nullptr, "kt_auto"), 0);
	EXPECT_EQ(port->drv, nullptr); // not in the caller's context
	EXPECT_EQ(queued(), (std::vector<std::pair<int, void *>>{{SERIO_ATTACH_DRIVER, &drv}}));
	drain();
	EXPECT_EQ(port->drv, &drv);
	EXPECT_EQ(aux->drv, nullptr); // its kind is not in the table

	// Bytes: to the bound driver; on the unbound port a rescan, unless
	// flagged.
	calls.clear();
	EXPECT_EQ(serio_interrupt(port, 0x1e, 0), IRQ_HANDLED);
	EXPECT_EQ(calls, (std::vector<std::string>{"byte 30"}));
	EXPECT_EQ(serio_interrupt(aux, 0xaa, SERIO_PARITY), IRQ_NONE);
	EXPECT_TRUE(list_empty(&serio_event_list));
	EXPECT_EQ(serio_interrupt(aux, 0xaa, 0), IRQ_HANDLED);
	EXPECT_EQ(queued(), (std::vector<std::pair<int, void *>>{{SERIO_RESCAN_PORT, aux}}));
	drain();

	calls.clear();
	serio_unregister_driver(&drv);
	EXPECT_EQ(port->drv, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"disconnect kbd port"}));
	serio_unregister_port(aux);
	serio_unregister_port(port);
}

int reconnect_result;
int drv_reconnect(struct serio *serio)
{
	calls.push_back(std::string("reconnect ") + serio->name);
	return reconnect_result;
}
void drv_cleanup(struct serio *serio) { calls.push_back(std::string("cleanup ") + serio->name); }

TEST_F(serio_fixture, suspend_cleans_up_and_resume_reconnects_through_kseriod)
{
	struct serio_driver drv = make_driver("kt_pm", false);
	drv.reconnect = drv_reconnect;
	drv.cleanup = drv_cleanup;
	ASSERT_EQ(__serio_register_driver(&drv, nullptr, "kt_pm"), 0);
	struct serio *port = new_port("kbd port", SERIO_8042_XL);
	serio_register_port(port);
	drain();
	ASSERT_EQ(port->drv, &drv);

	// Only a suspend to memory (event 2) quiesces the device; a freeze
	// (event 1) records its state alone.
	calls.clear();
	EXPECT_EQ(serio_bus.suspend(&port->dev, pm_message_t{1}), 0);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(serio_bus.suspend(&port->dev, pm_message_t{2}), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"cleanup kbd port"}));
	calls.clear();
	EXPECT_EQ(serio_bus.resume(&port->dev), 0);
	EXPECT_EQ(serio_bus.resume(&port->dev), 0); // already on: nothing more
	EXPECT_EQ(queued(), (std::vector<std::pair<int, void *>>{{SERIO_RECONNECT_PORT, port}}));
	drain();
	EXPECT_EQ(calls, (std::vector<std::string>{"reconnect kbd port"}));
	EXPECT_EQ(port->drv, &drv);

	// A failed reconnect unbinds the port and looks for a driver again.
	calls.clear();
	reconnect_result = -5;
	EXPECT_EQ(write_attr(port, "drvctl", "reconnect"), 9);
	EXPECT_EQ(calls, (std::vector<std::string>{"reconnect kbd port", "disconnect kbd port", "connect kbd port"}));
	reconnect_result = 0;
	calls.clear();
	EXPECT_EQ(write_attr(port, "drvctl", "rescan"), 6);
	EXPECT_EQ(calls, (std::vector<std::string>{"disconnect kbd port", "connect kbd port"}));
	serio_unregister_port(port);
	serio_unregister_driver(&drv);
}

TEST_F(serio_fixture, hotplug_variables_of_a_port)
{
	struct serio *port = new_port("kbd port", SERIO_8042_XL);
	port->id.proto = 0x22;
	serio_register_port(port);
	drain();
	auto *env = static_cast<struct uevent_env *>(kzalloc(sizeof(struct uevent_env), GFP_KERNEL));
	ASSERT_EQ(serio_bus.uevent(&port->dev, env), 0);
	std::vector<std::string> vars(env->envp, env->envp + env->envp_idx);
	EXPECT_EQ(vars, (std::vector<std::string>{"SERIO_TYPE=06", "SERIO_PROTO=22", "SERIO_ID=00", "SERIO_EXTRA=00",
						  "MODALIAS=serio:ty06pr22id00ex00"}));
	EXPECT_EQ(serio_bus.uevent(nullptr, env), -ENODEV);
	kfree(env);
	serio_unregister_port(port);
}

} // namespace
