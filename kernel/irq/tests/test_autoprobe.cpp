// Interrupt autoprobe against a chip that records its calls, with a
// "device" that raises its lines during the probe's waits.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include "../../../tools/host/host_shims.h"

extern "C" {
// Probes interrupt lines without hardware: a chip notes which lines are started and shut, and a
// substitute msleep raises lines while probe_irq_on waits. A test calls reset, marks lines or
// fills a firing list, opens the probe with probe_irq_on, fires lines and closes it with
// probe_irq_off or probe_irq_mask. The sets, lists and wait counter are shared between tests, so
// reset has to come first.
volatile unsigned long jiffies;
void ack_bad_irq(unsigned int irq) {}
void dump_stack(void) {}
static unsigned int count;
unsigned int *preempt_count_ptr(void) { return &count; }
}

namespace {

// A set holds a line once, so count() tells whether the chip was called for it, not how often.
std::set<unsigned> started, shut;
std::vector<unsigned> fire_at_first_wait, fire_at_second_wait, fire_after_on;
int waits;

unsigned c_startup(unsigned i) { started.insert(i); return 0; }
void c_shutdown(unsigned i) { shut.insert(i); }
void c_noop(unsigned) {}

struct irq_chip probe_chip = {.name = "probe", .startup = c_startup, .shutdown = c_shutdown,
			      .enable = c_noop, .disable = c_noop, .ack = c_noop, .end = c_noop};

// What a flow handler does to a line under probe when it fires.
void fire(unsigned irq) { irq_desc[irq].status &= ~IRQ_WAITING; }

} // namespace

extern "C" void msleep(unsigned int msecs)
{
	// The counter rises before the choice, so the first wait takes the first list and later waits
	// the second.
	for (unsigned irq : ++waits == 1 ? fire_at_first_wait : fire_at_second_wait)
		fire(irq);
}

namespace {

void reset()
{
	early_init_irq_descs();
	for (unsigned i = 1; i < 16; i++)
		set_irq_chip_and_flow(i, &probe_chip, handle_edge_irq);
	started.clear();
	shut.clear();
	waits = 0;
	fire_at_first_wait.clear();
	fire_at_second_wait.clear();
}

TEST(autoprobe, finds_the_line_the_device_raised)
{
	struct row {
		const char *what;
		std::vector<unsigned> during_on_window, after_on;
		int want_off;
		unsigned want_mask;
	} rows[] = {
		{"one line fired", {}, {4}, 4, 1u << 4},
		{"two lines fired give the first, negated", {}, {3, 9}, -3, (1u << 3) | (1u << 9)},
		{"nothing fired", {}, {}, 0, 0},
		{"a line noisy during the window is not a candidate", {5}, {4}, 4, 1u << 4},
	};
	for (const auto &r : rows) {
		// Closing the probe ends it, so a row is probed twice to check both ways of closing.
		for (bool as_mask : {false, true}) {
			reset();
			fire_at_second_wait = r.during_on_window;
			u64 quiet = probe_irq_on();
			EXPECT_EQ(waits, 2) << r.what;
			for (unsigned i = 1; i < 16; i++) {
				bool noisy = std::count(r.during_on_window.begin(), r.during_on_window.end(), i);
				EXPECT_EQ((quiet >> i) & 1, noisy ? 0u : 1u) << r.what << " line " << i;
				EXPECT_EQ(shut.count(i), noisy ? 1u : 0u) << r.what << " line " << i;
				EXPECT_EQ(started.count(i), 1u) << r.what << " line " << i;
			}
			for (unsigned irq : r.after_on)
				fire(irq);
			if (as_mask)
				EXPECT_EQ(probe_irq_mask(0xffff), r.want_mask) << r.what;
			else
				EXPECT_EQ(probe_irq_off(quiet), r.want_off) << r.what;
			for (unsigned i = 1; i < 16; i++) {
				EXPECT_FALSE(irq_desc[i].status & IRQ_AUTODETECT) << r.what << " line " << i;
				EXPECT_EQ(shut.count(i), 1u) << r.what << " line " << i;
			}
		}
	}
}

TEST(autoprobe, leaves_lines_in_use_and_unprobeable_ones_alone)
{
	reset();
	irq_desc[6].status |= IRQ_NOPROBE;
	static struct irqaction busy = {};
	irq_desc[7].action = &busy;
	u64 quiet = probe_irq_on();
	EXPECT_FALSE(started.count(6));
	EXPECT_FALSE(started.count(7));
	EXPECT_FALSE(quiet & (1u << 6 | 1u << 7));
	// Firing clears IRQ_WAITING on both, yet the probe started neither, so probe_irq_off still
	// reports 0.
	fire(6);
	fire(7);
	EXPECT_EQ(probe_irq_off(quiet), 0);
	irq_desc[7].action = nullptr;
	// The probe mutex was released: a second probe runs.
	(void)probe_irq_on();
	EXPECT_EQ(probe_irq_off(0), 0);
}

} // namespace
