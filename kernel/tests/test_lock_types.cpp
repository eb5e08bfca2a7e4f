// The typed locks: which guards each lock type takes, and what each guard
// does with interrupts and bottom halves while it holds the lock.
#include <gtest/gtest.h>
#include <string>
#include <type_traits>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>

// The lock operations, recorded; interrupts as the real ones leave them.
static std::string ops;
static int bh_disabled;

extern "C" {
void _spin_lock(spinlock_t *) { ops += "lock "; }
void _spin_unlock(spinlock_t *) { ops += "unlock "; }
void _spin_lock_irq(spinlock_t *)
{
	local_irq_disable();
	ops += "lock_irq ";
}
void _spin_unlock_irq(spinlock_t *)
{
	ops += "unlock_irq ";
	local_irq_enable();
}
unsigned long _spin_lock_irqsave(spinlock_t *)
{
	unsigned long f;
	local_irq_save(f);
	ops += "lock_irqsave ";
	return f;
}
void _spin_unlock_irqrestore(spinlock_t *, unsigned long f)
{
	ops += "unlock_irqrestore ";
	local_irq_restore(f);
}
void _spin_lock_bh(spinlock_t *)
{
	bh_disabled++;
	ops += "lock_bh ";
}
void _spin_unlock_bh(spinlock_t *)
{
	ops += "unlock_bh ";
	bh_disabled--;
}
}

static_assert(sizeof(irq_spinlock_t) == sizeof(spinlock_t));
static_assert(sizeof(bh_spinlock_t) == sizeof(spinlock_t));
static_assert(__builtin_offsetof(irq_spinlock_t, raw.owner) == __builtin_offsetof(spinlock_t, owner));

// A plain lock takes every guard; an irq lock only those that hold it with
// interrupts off; a bh lock only the bh guard.
template <class G, class L> constexpr bool takes = std::is_constructible_v<G, L &>;
static_assert(takes<spin_guard, spinlock_t> && takes<irqsave_guard, spinlock_t> &&
	      takes<spin_irq_guard, spinlock_t> && takes<spin_bh_guard, spinlock_t>);
static_assert(!takes<spin_guard, irq_spinlock_t> && !takes<spin_bh_guard, irq_spinlock_t>);
static_assert(takes<irqsave_guard, irq_spinlock_t> && takes<spin_irq_guard, irq_spinlock_t> &&
	      takes<irqs_off_guard, irq_spinlock_t>);
static_assert(!takes<spin_guard, bh_spinlock_t> && !takes<irqsave_guard, bh_spinlock_t> &&
	      !takes<spin_irq_guard, bh_spinlock_t> && !takes<irqs_off_guard, bh_spinlock_t>);
static_assert(takes<spin_bh_guard, bh_spinlock_t>);
// Nor does a typed lock pass for a plain one.
static_assert(!std::is_convertible_v<irq_spinlock_t *, spinlock_t *>);
static_assert(!std::is_convertible_v<bh_spinlock_t *, spinlock_t *>);

class lock_types : public ::testing::Test {
protected:
	void SetUp() override
	{
		ops.clear();
		bh_disabled = 0;
		local_irq_enable();
	}
};

TEST_F(lock_types, irq_lock_guards_hold_it_with_interrupts_off_and_give_back_the_callers_state)
{
	DEFINE_IRQ_SPINLOCK(lock);
	for (bool on : {true, false}) {
		SCOPED_TRACE(on ? "interrupts on" : "interrupts off");
		ops.clear();
		if (on)
			local_irq_enable();
		else
			local_irq_disable();
		{
			irqsave_guard g(lock);
			EXPECT_TRUE(irqs_disabled());
		}
		EXPECT_EQ(irqs_disabled(), !on);
		EXPECT_EQ(ops, "lock_irqsave unlock_irqrestore ");
	}

	local_irq_enable();
	ops.clear();
	{
		spin_irq_guard g(lock);
		EXPECT_TRUE(irqs_disabled());
	}
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(ops, "lock_irq unlock_irq ");

	// Where interrupts are already off (the tick, a handler) they stay so.
	local_irq_disable();
	ops.clear();
	{
		irqs_off_guard g(lock);
		EXPECT_TRUE(irqs_disabled());
	}
	EXPECT_TRUE(irqs_disabled());
	EXPECT_EQ(ops, "lock unlock ");
}

TEST_F(lock_types, early_unlock_restores_once)
{
	DEFINE_IRQ_SPINLOCK(lock);
	{
		irqsave_guard g(lock);
		g.unlock();
		EXPECT_FALSE(irqs_disabled());
	}
	EXPECT_EQ(ops, "lock_irqsave unlock_irqrestore ");
}

TEST_F(lock_types, c_forms_of_an_irq_lock_are_the_interrupt_disabling_ones)
{
	DEFINE_IRQ_SPINLOCK(lock);
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqs_off(&lock);
	spin_lock_irqs_off(&lock);
	spin_unlock_irqrestore(&lock, flags);
	spin_lock_irq(&lock);
	spin_unlock_irq(&lock);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(ops, "lock_irqsave unlock lock unlock_irqrestore lock_irq unlock_irq ");
}

TEST_F(lock_types, bh_lock_is_held_with_bottom_halves_off)
{
	DEFINE_BH_SPINLOCK(lock);
	{
		spin_bh_guard g(lock);
		EXPECT_EQ(bh_disabled, 1);
		EXPECT_FALSE(irqs_disabled());
	}
	EXPECT_EQ(bh_disabled, 0);
	spin_lock_bh(&lock);
	spin_unlock_bh(&lock);
	EXPECT_EQ(ops, "lock_bh unlock_bh lock_bh unlock_bh ");
}

TEST_F(lock_types, irq_lock_word_is_marked_and_starts_free)
{
	DEFINE_IRQ_SPINLOCK(lock);
	EXPECT_TRUE(lock.raw.slock & SPINLOCK_IRQ_TYPE);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(lock.raw.magic, SPINLOCK_MAGIC);
	DEFINE_SPINLOCK(plain);
	EXPECT_EQ(plain.slock, 0u);
}
