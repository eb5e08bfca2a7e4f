// Moving interrupts off a processor that goes down: lines already within
// the remaining processors stay, others are narrowed to them, and a line
// left with none is spread over all of them and reported.
#include <quarn/irq.h>
#include <quarn/cpumask.h>
#include <asm/hw_irq.h>
#include "host_shims.h"
#include "apic_neighbours.h"
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

std::map<unsigned int, u64> moved;
std::string calls;
void chip_mask(unsigned int irq) { calls += "m" + std::to_string(irq) + " "; }
void chip_unmask(unsigned int irq) { calls += "u" + std::to_string(irq) + " "; }
void chip_set_affinity(unsigned int irq, u64 mask) { moved[irq] = mask; }

struct irq_chip movable = {.name = "movable", .mask = chip_mask, .unmask = chip_unmask,
			   .set_affinity = chip_set_affinity};
struct irq_chip fixed = {.name = "fixed", .mask = chip_mask, .unmask = chip_unmask};
irqreturn_t handler(int irq, void *dev) { return IRQ_HANDLED; }
struct irqaction actions[8];

void line(unsigned int irq, struct irq_chip *chip, u64 affinity, bool claimed = true)
{
	irq_desc[irq].chip = chip;
	irq_desc[irq].affinity = affinity;
	irq_desc[irq].action = claimed ? &actions[irq % 8] : nullptr;
}

} // namespace

TEST(fixup_irqs, moves_what_ran_on_the_processor_going_down)
{
	for (auto &a : actions)
		a.handler = handler;
	cpumask_t staying = {{0x7}}; // processor 3 goes down
	line(2, &movable, 0x8);	     // the cascade is never moved
	line(4, &movable, 0x7);	     // already within the rest
	line(5, &movable, 0xc);	     // narrowed to 2
	line(6, &movable, 0x8);	     // only on 3: broken
	line(7, &movable, 0x8, false);
	line(9, &fixed, 0x8);	     // cannot move: the first such is reported
	line(10, &fixed, 0x8);	     // the next one is not told apart
	fixup_irqs(staying);
	EXPECT_EQ(moved, (std::map<unsigned int, u64>{{5, 0x4}, {6, 0x7}}));
	EXPECT_EQ(calls, "m5 u5 m6 u6 m9 u9 m10 u10 ");
	EXPECT_EQ(host_log, "Broke affinity for irq 6\nCannot set affinity for irq 9\nBroke affinity for irq 10\n");
}
