// Rate estimators over a fake timer: option checks, one timer per interval,
// convergence of the averages, and killing.
#include <gtest/gtest.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <quarn/jiffies.h>
#include <quarn/rcupdate.h>
#include <quarn/timer.h>
#include <algorithm>
#include <map>
#include <vector>
#include "host_shims.h"

static std::map<struct wheel_timer *, unsigned long> armed; // timer -> expiry
static int arms;

extern "C" {
volatile unsigned long jiffies;
void init_timer(struct wheel_timer *t) { t->function = nullptr; }
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	arms++;
	armed[t] = expires;
	return 0;
}
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) { func(head); }
void _spin_lock_bh(spinlock_t *lock) { _spin_lock(lock); }
void _spin_unlock_bh(spinlock_t *lock) { _spin_unlock(lock); }
void _read_lock_irq(rwlock_t *lock) { _read_lock(lock); }
void _read_unlock_irq(rwlock_t *lock) { _read_unlock(lock); }
void _write_lock_irq(rwlock_t *lock) { _write_lock(lock); }
void _write_unlock_irq(rwlock_t *lock) { _write_unlock(lock); }
}

namespace {

struct option {
	struct netlink_attribute nla;
	signed char interval;
	unsigned char ewma_log;
	unsigned char pad[2];
};

option make_option(int interval, int ewma_log, int payload = 2)
{
	option o = {};
	o.nla.length = (u16)(NLA_HDRLEN + payload);
	o.interval = (signed char)interval;
	o.ewma_log = (unsigned char)ewma_log;
	return o;
}

// Fires the one timer due soonest, as the wheel would.
wheel_timer *fire_next()
{
	if (armed.empty())
		return nullptr;
	auto next = armed.begin();
	for (auto it = armed.begin(); it != armed.end(); ++it)
		if (it->second < next->second)
			next = it;
	wheel_timer *t = next->first;
	jiffies = next->second;
	armed.erase(next);
	t->function(t->data);
	return t;
}

class GenEstimatorTest : public ::testing::Test {
protected:
	bh_spinlock_t lock;
	gnet_stats_basic basic = {};
	gnet_stats_rate_est rate = {};
	long live_before = 0;

	void SetUp() override
	{
		live_before = host_kmalloc_live;
		bh_spin_lock_init(&lock);
		armed.clear();
		arms = 0;
		jiffies = 1000000;
	}
};

TEST_F(GenEstimatorTest, OptionsOutsideTheIntervalsOrTooShortAreRefused)
{
	const struct {
		int interval, payload, result;
	} cases[] = {
		{4, 2, -22}, {-3, 2, -22}, {0, 1, -22}, {0, 0, -22},
	};
	for (const auto &c : cases) {
		option o = make_option(c.interval, 2, c.payload);
		EXPECT_EQ(gen_new_estimator(&basic, &rate, &lock, &o.nla), c.result) << c.interval << "/" << c.payload;
	}
	EXPECT_TRUE(armed.empty());
}

TEST_F(GenEstimatorTest, EachIntervalHasOneTimerWithItsPeriod)
{
	gnet_stats_basic more[6] = {};
	for (int interval = -2; interval <= 3; interval++) {
		option o = make_option(interval, 2);
		ASSERT_EQ(gen_new_estimator(&more[interval + 2], &rate, &lock, &o.nla), 0);
	}
	ASSERT_EQ(armed.size(), 6u);
	std::vector<unsigned long> periods;
	for (auto &[t, when] : armed)
		periods.push_back(when - jiffies);
	std::sort(periods.begin(), periods.end());
	EXPECT_EQ(periods, (std::vector<unsigned long>{250, 500, 1000, 2000, 4000, 8000}));
	// A second estimator of an interval shares its running timer.
	option o = make_option(0, 2);
	ASSERT_EQ(gen_new_estimator(&basic, &rate, &lock, &o.nla), 0);
	EXPECT_EQ(arms, 6);
	for (int i = 0; i < 6; i++)
		gen_kill_estimator(&more[i], &rate);
	gen_kill_estimator(&basic, &rate);
	while (fire_next()) {
	}
}

TEST_F(GenEstimatorTest, SteadyGrowthConvergesToThePerSecondRate)
{
	const struct {
		int interval;
		u32 bytes_per_second, packets_per_second;
	} cases[] = {
		{0, 1000, 10},
		{-2, 64000, 500},
		{2, 1500000, 1000},
	};
	for (const auto &c : cases) {
		basic = {};
		rate = {};
		armed.clear();
		option o = make_option(c.interval, 2);
		ASSERT_EQ(gen_new_estimator(&basic, &rate, &lock, &o.nla), 0);
		unsigned long period = 1000ul << (c.interval + 2) >> 2;
		for (int i = 0; i < 60; i++) {
			basic.bytes += (u64)c.bytes_per_second * period / 1000;
			basic.packets += (u32)((u64)c.packets_per_second * period / 1000);
			ASSERT_NE(fire_next(), nullptr);
		}
		EXPECT_EQ(rate.bps, c.bytes_per_second) << c.interval;
		EXPECT_EQ(rate.pps, c.packets_per_second) << c.interval;
		gen_kill_estimator(&basic, &rate);
		while (fire_next()) {
		}
	}
}

TEST_F(GenEstimatorTest, KillingTheLastEstimatorLetsItsTimerExpireOnceWithoutRearming)
{
	gnet_stats_basic other = {};
	gnet_stats_rate_est other_rate = {};
	option o = make_option(1, 1);
	ASSERT_EQ(gen_new_estimator(&basic, &rate, &lock, &o.nla), 0);
	ASSERT_EQ(gen_new_estimator(&other, &other_rate, &lock, &o.nla), 0);
	// Killing names both records: the other pair's estimator stays.
	gen_kill_estimator(&basic, &other_rate);
	gen_kill_estimator(&basic, &rate);
	other.bytes = 2000;
	basic.bytes = 2000;
	ASSERT_NE(fire_next(), nullptr);
	EXPECT_GT(other_rate.bps, 0u);
	EXPECT_EQ(rate.bps, 0u); // a killed estimator writes nothing
	ASSERT_EQ(armed.size(), 1u);
	gen_kill_estimator(&other, &other_rate);
	int before = arms;
	ASSERT_NE(fire_next(), nullptr);
	EXPECT_TRUE(armed.empty());
	EXPECT_EQ(arms, before);
	// A new estimator restarts the idle slot.
	ASSERT_EQ(gen_new_estimator(&basic, &rate, &lock, &o.nla), 0);
	EXPECT_EQ(armed.size(), 1u);
	gen_kill_estimator(&basic, &rate);
	EXPECT_EQ(host_kmalloc_live, live_before);
	while (fire_next()) {
	}
}

} // namespace
