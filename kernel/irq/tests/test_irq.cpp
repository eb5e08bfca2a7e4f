// Flow handlers and registration against a chip that records its calls.
#include <gtest/gtest.h>
#include <string>
#include <quarn/irq.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include "../../../tools/host/host_shims.h"

extern "C" {
// Drives the interrupt flow handlers directly and compares the chip and handler calls they make,
// in order, with an expected string. The fixture rebuilds the descriptors, the chip and the
// recorded state before a test and frees leftover actions after it. Tests usually go through
// line(), which installs chip, flow and handler, then fire(), which enters the flow as an
// interrupt would, and then look at the call string, the descriptor or the captured log.
volatile unsigned long jiffies;
void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ trap at vector %02x\n", irq); }
void dump_stack(void) {}
static unsigned int count;
unsigned int *preempt_count_ptr(void) { return &count; }
}

static std::string calls;
// Only the operation's name is kept, not the line; the space after it is why the expected strings
// end in one.
static void rec(const char *op, unsigned int irq) { calls += std::string(op) + " "; }
static unsigned int c_startup(unsigned int i) { rec("startup", i); return 0; }
static void c_shutdown(unsigned int i) { rec("shutdown", i); }
static void c_ack(unsigned int i) { rec("ack", i); }
static void c_mask(unsigned int i) { rec("mask", i); }
static void c_unmask(unsigned int i) { rec("unmask", i); }
static void c_eoi(unsigned int i) { rec("eoi", i); }
static int c_retrigger(unsigned int i) { rec("retrigger", i); return 1; }

static struct irq_chip rec_chip;
static void reset_chip()
{
	// Operations not set below stay null; flow_install_cases relies on the chip having no way to
	// set a trigger type.
	rec_chip = {};
	rec_chip.name = "rec";
	rec_chip.startup = c_startup;
	rec_chip.shutdown = c_shutdown;
	rec_chip.ack = c_ack;
	rec_chip.mask = c_mask;
	rec_chip.unmask = c_unmask;
	rec_chip.eoi = c_eoi;
	rec_chip.retrigger = c_retrigger;
}

static int handler_runs;
static irq_flow_handler_t nested_flow; // a second edge arriving while the handler runs
static int result = IRQ_HANDLED;
static bool irqs_were_on;
static irqreturn_t handler(int irq, void *dev)
{
	handler_runs++;
	// Overwritten on every run, so on a shared line it tells what the last handler saw.
	irqs_were_on = !irqs_disabled();
	calls += "handler ";
	if (nested_flow) {
		// Cleared before the call, so the nested edge arrives once and a replayed handler does not
		// nest again.
		auto f = nested_flow;
		nested_flow = nullptr;
		f(irq, &irq_desc[irq]);
	}
	return result;
}
static irqreturn_t handler2(int irq, void *dev) { calls += "handler2 "; irqs_were_on = !irqs_disabled(); return IRQ_HANDLED; }

class irq_fixture : public ::testing::Test {
protected:
	// Tests with a table of rows also call this between rows, so it must reset whatever a row can
	// change.
	void SetUp() override
	{
		early_init_irq_descs();
		reset_chip();
		calls.clear();
		host_log.clear();
		handler_runs = 0;
		nested_flow = nullptr;
		result = IRQ_HANDLED;
	}
	void TearDown() override
	{
		// Frees from the head with that action's own dev_id until the line is empty, which also
		// drains shared lines. The count of live allocations then shows whether any action leaked.
		for (unsigned i = 0; i < 16; i++)
			while (irq_desc[i].action)
				free_irq(i, irq_desc[i].action->dev_id);
		EXPECT_EQ(host_kmalloc_live, 0);
	}
	// Installs the chip and flow and one handler; clears the recorded calls.
	void line(unsigned irq, irq_flow_handler_t flow, unsigned long flags = 0)
	{
		set_irq_chip_and_flow(irq, &rec_chip, flow);
		// The fixture itself is the dev_id, so tests remove this handler with free_irq(irq, this).
		ASSERT_EQ(request_irq(irq, handler, flags, "t", this), 0);
		// Registration starts the line up through the chip; those calls are not part of what a
		// test compares.
		calls.clear();
		local_irq_disable();
	}
	void fire(unsigned irq)
	{
		// A flow handler is entered with interrupts off, so irqs_were_on shows whether they were
		// turned on for the handler.
		local_irq_disable();
		irq_desc[irq].handle_irq(irq, &irq_desc[irq]);
		local_irq_enable();
	}
};

TEST_F(irq_fixture, flow_call_orders)
{
	struct row {
		const char *what;
		irq_flow_handler_t flow;
		bool disabled;
		const char *want;
	} rows[] = {
		{"level", handle_level_irq, false, "mask ack handler unmask "},
		{"level disabled stays masked", handle_level_irq, true, "mask ack "},
		{"edge", handle_edge_irq, false, "ack handler "},
		{"edge disabled masks and remembers", handle_edge_irq, true, "mask ack "},
		{"fasteoi", handle_fasteoi_irq, false, "handler eoi "},
		{"fasteoi disabled still eoi", handle_fasteoi_irq, true, "mask eoi "},
		{"simple", handle_simple_irq, false, "handler "},
		{"percpu", handle_percpu_irq, false, "ack handler eoi "},
	};
	for (auto &r : rows) {
		SetUp();
		line(3, r.flow);
		if (r.disabled)
			disable_irq_nosync(3);
		// Drops whatever the disable itself recorded, leaving only the flow's calls.
		calls.clear();
		fire(3);
		EXPECT_EQ(calls, r.want) << r.what;
		EXPECT_FALSE(irq_desc[3].status & IRQ_INPROGRESS) << r.what;
		// Must precede the next SetUp, which rebuilds the descriptors and would lose the only
		// pointer to the action.
		free_irq(3, this);
	}
}

TEST_F(irq_fixture, edge_during_handler_is_replayed_once)
{
	line(4, handle_edge_irq);
	unsigned before = kstat_irqs_cpu(4, 0);
	nested_flow = handle_edge_irq;
	fire(4);
	// The first edge is acked and its handler started. The nested one finds the line in progress,
	// so it masks, acks and leaves it pending. Back in the outer flow the pending mark causes an
	// unmask and a second handler run.
	EXPECT_EQ(calls, "ack handler mask ack unmask handler ");
	EXPECT_EQ(handler_runs, 2);
	EXPECT_FALSE(irq_desc[4].status & (IRQ_PENDING | IRQ_MASKED | IRQ_INPROGRESS));
	EXPECT_EQ(kstat_irqs_cpu(4, 0) - before, 1u); // only the interrupt it ran counts
}

TEST_F(irq_fixture, edge_on_disabled_line_replayed_at_enable_level_not)
{
	line(5, handle_edge_irq);
	disable_irq(5);
	fire(5);
	EXPECT_TRUE(irq_desc[5].status & IRQ_PENDING);
	calls.clear();
	enable_irq(5);
	// The edge came while the line was off and will not repeat by itself, so enabling unmasks and
	// then asks the chip to raise it again; IRQ_PENDING gives way to IRQ_REPLAY.
	EXPECT_EQ(calls, "unmask retrigger ");
	EXPECT_TRUE(irq_desc[5].status & IRQ_REPLAY);
	EXPECT_FALSE(irq_desc[5].status & IRQ_PENDING);

	line(6, handle_level_irq);
	// A level source keeps its line asserted until served, so even with IRQ_PENDING set by hand
	// the enable only unmasks.
	irq_desc[6].status |= IRQ_LEVEL;
	disable_irq(6);
	irq_desc[6].status |= IRQ_PENDING;
	calls.clear();
	enable_irq(6);
	EXPECT_EQ(calls, "unmask ");
}

TEST_F(irq_fixture, irqs_off_of_first_action_holds_for_all)
{
	line(7, handle_simple_irq, IRQA_SHARED | IRQA_IRQS_OFF);
	// The second handler does not ask for interrupts off; it gets them off because the first
	// action did.
	ASSERT_EQ(request_irq(7, handler2, IRQA_SHARED, "t2", &calls), 0);
	fire(7);
	EXPECT_EQ(calls, "handler handler2 ");
	EXPECT_FALSE(irqs_were_on);
	// Both actions go, so that the next registration is the line's first and its flags decide.
	free_irq(7, &calls);
	free_irq(7, this);
	line(7, handle_simple_irq);
	fire(7);
	EXPECT_TRUE(irqs_were_on);
}

TEST_F(irq_fixture, request_errors)
{
	set_irq_chip_and_flow(8, &rec_chip, handle_level_irq);
	struct row {
		const char *what;
		unsigned irq;
		irq_handler_t h;
		unsigned long flags;
		void *dev;
		int want;
	} rows[] = {
		{"line 2304", 2304, handler, 0, this, -EINVAL},
		{"shared without dev_id", 8, handler, IRQA_SHARED, nullptr, -EINVAL},
		{"no handler", 8, nullptr, 0, this, -EINVAL},
		{"no chip", 9, handler, 0, this, -ENOSYS},
	};
	for (auto &r : rows) {
		EXPECT_EQ(request_irq(r.irq, r.h, r.flags, "x", r.dev), r.want) << r.what;
		// A refused request must not keep the action it may have allocated.
		EXPECT_EQ(host_kmalloc_live, 0) << r.what;
	}
	irq_desc[8].status |= IRQ_NOREQUEST;
	EXPECT_EQ(request_irq(8, handler, 0, "x", this), -EINVAL);
	irq_desc[8].status &= ~IRQ_NOREQUEST;

	// The low bits are the trigger: 1 against 2 is refused although both requests share, and an
	// equal trigger is refused when the newcomer does not share.
	ASSERT_EQ(request_irq(8, handler, IRQA_SHARED | 1, "a", this), 0);
	EXPECT_EQ(request_irq(8, handler2, IRQA_SHARED | 2, "b", &calls), -EBUSY) << "trigger differs";
	EXPECT_EQ(request_irq(8, handler2, 1, "b", &calls), -EBUSY) << "not shared";
	EXPECT_EQ(irq_desc[8].action->handler, handler);
	EXPECT_EQ(irq_desc[8].action->next, nullptr);
	EXPECT_EQ(host_kmalloc_live, 1);
}

TEST_F(irq_fixture, free_last_shuts_down_and_unknown_id_reports)
{
	line(10, handle_level_irq);
	EXPECT_EQ(irq_desc[10].depth, 0u);
	EXPECT_FALSE(irq_desc[10].status & IRQ_DISABLED);
	// No action on the line has this dev_id, so the call is only logged and the registered handler
	// stays.
	free_irq(10, &calls);
	EXPECT_NE(host_log.find("Trying to free already-free IRQ 10"), std::string::npos) << host_log;
	EXPECT_NE(irq_desc[10].action, nullptr);
	calls.clear();
	free_irq(10, this);
	EXPECT_EQ(calls, "shutdown ");
	EXPECT_TRUE(irq_desc[10].status & IRQ_DISABLED);
}

TEST_F(irq_fixture, disable_depth_and_unbalanced_enable)
{
	line(11, handle_level_irq);
	disable_irq(11);
	disable_irq(11);
	// Two disables make the depth 2; this enable brings it to 1, so the line stays off until the
	// next one.
	enable_irq(11);
	EXPECT_TRUE(irq_desc[11].status & IRQ_DISABLED);
	enable_irq(11);
	EXPECT_FALSE(irq_desc[11].status & IRQ_DISABLED);
	host_log.clear();
	enable_irq(11);
	EXPECT_NE(host_log.find("Unbalanced enable for IRQ 11"), std::string::npos) << host_log;
	// The extra enable is reported and the unsigned depth stays at 0 instead of wrapping.
	EXPECT_EQ(irq_desc[11].depth, 0u);
}

TEST_F(irq_fixture, flow_install_cases)
{
	set_irq_flow_handler(12, handle_level_irq, 0, "XT");
	EXPECT_EQ(irq_desc[12].chip, &dummy_irq_chip);
	EXPECT_NE(host_log.find("Trying to install interrupt handler for IRQ12"), std::string::npos);

	EXPECT_EQ(set_irq_chip(13, &rec_chip), 0);
	calls.clear();
	// Removing the flow masks and acks the line and leaves it disabled at depth 1.
	set_irq_flow_handler(13, nullptr, 0, nullptr);
	EXPECT_EQ(calls, "mask ack ");
	EXPECT_EQ(irq_desc[13].depth, 1u);

	// The third argument marks the flow as chained: the line is enabled at once but closed to
	// request_irq and to probing.
	set_irq_flow_handler(13, handle_edge_irq, 1, "edge");
	EXPECT_EQ(irq_desc[13].status & (IRQ_NOREQUEST | IRQ_NOPROBE | IRQ_DISABLED), IRQ_NOREQUEST | IRQ_NOPROBE);
	EXPECT_EQ(request_irq(13, handler, 0, "x", this), -EINVAL);

	EXPECT_EQ(set_irq_chip(2304, &rec_chip), -EINVAL);
	EXPECT_EQ(set_irq_type(2304, 1), -ENODEV);
	EXPECT_EQ(set_irq_type(13, 1), -ENXIO);
	EXPECT_EQ(set_irq_chip(14, nullptr), 0);
	EXPECT_EQ(irq_desc[14].chip, &no_irq_chip);
}

TEST_F(irq_fixture, stuck_line_disabled_after_window)
{
	struct row {
		unsigned unclaimed;
		bool disabled;
	} rows[] = {{99901, true}, {99900, false}};
	for (auto &r : rows) {
		SetUp();
		line(15, handle_level_irq);
		for (unsigned i = 0; i < 100000; i++) {
			result = i < r.unclaimed ? IRQ_NONE : IRQ_HANDLED;
			fire(15);
		}
		bool disabled = irq_desc[15].status & IRQ_SPURIOUS_OFF;
		EXPECT_EQ(disabled, r.disabled) << r.unclaimed;
		EXPECT_EQ(host_log.find("Disabling IRQ #15") != std::string::npos, r.disabled) << r.unclaimed;
		EXPECT_EQ(irq_desc[15].irq_count, 0u);
		free_irq(15, this);
	}
}

TEST_F(irq_fixture, spaced_unclaimed_do_not_accumulate)
{
	line(1, handle_level_irq);
	result = IRQ_NONE;
	for (int i = 0; i < 5; i++) {
		// The gap makes an unclaimed interrupt start the count again at 1; the later fire without
		// a gap raises it to 2.
		jiffies = jiffies + 101;
		fire(1);
	}
	EXPECT_EQ(irq_desc[1].irqs_unhandled, 1u);
	fire(1);
	EXPECT_EQ(irq_desc[1].irqs_unhandled, 2u);
}

TEST_F(irq_fixture, bogus_result_reported)
{
	line(2, handle_level_irq);
	result = 7;
	fire(2);
	EXPECT_NE(host_log.find("irq event 2: bogus return value 7"), std::string::npos) << host_log;
}
