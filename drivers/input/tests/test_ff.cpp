// Force feedback: the store's checks and conversions with a recording
// driver, and the memoryless layer's timing and combining on a clock the
// test moves, firing the timer by hand.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/timer.h>
#include "host_shims.h"

namespace {

// Caught by init_timer, so that run_until can call the layer's own timer function without knowing
// its record.
struct wheel_timer *ml_timer; // the memoryless device's, once made
bool timer_armed;
unsigned long timer_expires;
int timer_deleted_armed; // del_timer_sync found it armed

} // namespace

extern "C" {
void __mutex_init(struct mutex *, const char *, void *) {}
int sprint_symbol(char *buffer, unsigned long address) { return snprintf(buffer, 20, "%lx", address); }
volatile unsigned long jiffies;
// One tick is one millisecond here, so every time in the expected texts can be read as
// milliseconds.
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
void init_timer(struct wheel_timer *t)
{
	*t = {};
	ml_timer = t;
	timer_armed = false;
}
// Keeps only the latest expiry, which is enough because one timer is in use per test.
int mod_timer(struct wheel_timer *, unsigned long expires)
{
	timer_armed = true;
	timer_expires = expires;
	return 0;
}
int del_timer(struct wheel_timer *)
{
	timer_armed = false;
	return 0;
}
// Adds one only if the timer was still armed, so a test can tell a real stop from a call on an
// idle timer.
int del_timer_sync(struct wheel_timer *)
{
	timer_deleted_armed += timer_armed;
	timer_armed = false;
	return 0;
}
}

namespace {

// Two owners told apart by address alone. No memory lies behind them, so they may be compared but
// not read.
struct file *const file_a = reinterpret_cast<struct file *>(0x1000);
struct file *const file_b = reinterpret_cast<struct file *>(0x2000);

std::vector<std::string> played;

// The x and y fields read the ramp member of the union, which shares its bytes with the rumble
// magnitudes. A strong 0x1000 therefore also shows as x 4096, and 0x8000 as x -32768, the same 16
// bits read as signed.
int record_play(struct input_dev *, void *, struct ff_effect *e)
{
	char buf[96];
	snprintf(buf, sizeof(buf), "%lu type %x strong %04x weak %04x x %d y %d", jiffies, e->type,
		 e->u.rumble.strong_magnitude, e->u.rumble.weak_magnitude, e->u.ramp.start_level, e->u.ramp.end_level);
	played.push_back(buf);
	return 0;
}

// Builds the record directly, so the event lock has to be set up here, and only the effect bits a
// test names are set.
struct input_dev *new_dev(std::initializer_list<unsigned int> ff_bits)
{
	auto *dev = static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL));
	irq_spin_lock_init(&dev->event_lock);
	for (unsigned int b : ff_bits)
		__set_bit(b, dev->ffbit);
	return dev;
}

// The store and its timer go first, while the device record they hang on still exists.
void free_dev(struct input_dev *dev)
{
	input_ff_destroy(dev);
	kfree(dev);
}

// An id of -1 asks for a new slot, any other names an existing one. A length of 0 plays until
// stopped; both times are in milliseconds.
struct ff_effect rumble(int id, u16 strong, u16 weak, u16 length = 0, u16 delay = 0)
{
	struct ff_effect e = {};
	e.type = FF_RUMBLE;
	e.id = (s16)id;
	e.replay.length = length;
	e.replay.delay = delay;
	e.u.rumble.strong_magnitude = strong;
	e.u.rumble.weak_magnitude = weak;
	return e;
}

// A driver that keeps what the core hands it.
std::vector<std::string> driver_calls;
// Marks an update of a used slot by the old effect it is given; a first upload has none.
int drv_upload(struct input_dev *, struct ff_effect *effect, struct ff_effect *old)
{
	driver_calls.push_back("upload " + std::to_string(effect->id) + (old ? " replacing" : ""));
	return 0;
}
int drv_playback(struct input_dev *, int id, int value)
{
	driver_calls.push_back("play " + std::to_string(id) + " " + std::to_string(value));
	return 0;
}

class Ff : public ::testing::Test {
protected:
	void SetUp() override
	{
		played.clear();
		driver_calls.clear();
		host_log.clear();
		// The base of every expected time: an effect played now with a delay of 100 first shows up
		// at 1100.
		jiffies = 1000;
		timer_deleted_armed = 0;
	}
	// Runs the timer while it is due up to the given time; as on the
	// wheel, one armed for now or earlier fires at the next tick.
	void run_until(unsigned long t)
	{
		for (;;) {
			// timer_expires may be left over from an earlier arming, so the next line looks at
			// timer_armed before at is used. A timer armed for 1000 while the clock shows 1000
			// fires at 1001, which is why many expectations start there.
			unsigned long at = time_after(timer_expires, jiffies) ? timer_expires : jiffies + 1;
			if (!timer_armed || time_after(at, t))
				break;
			jiffies = at;
			// Cleared before the call, because the timer function may arm the timer again and that
			// must not be lost.
			timer_armed = false;
			ml_timer->function(ml_timer->data);
		}
		// The clock ends at t even if nothing fired, so the next play starts from there.
		jiffies = t;
	}
};

TEST_F(Ff, StoreNeedsEffects)
{
	struct input_dev *dev = new_dev({FF_RUMBLE});
	EXPECT_EQ(input_ff_create(dev, 0), -EINVAL);
	EXPECT_EQ(host_log, "<3>ff-core: cannot allocate device without any effects\n");
	// The null effect shows that the missing store is noticed before the effect is looked at.
	EXPECT_EQ(input_ff_upload(dev, nullptr, file_a), -ENOSYS);
	free_dev(dev);
}

TEST_F(Ff, RumbleBecomesSineOnAPeriodicDevice)
{
	struct input_dev *dev = new_dev({FF_PERIODIC, FF_SINE});
	ASSERT_EQ(input_ff_create(dev, 4), 0);
	dev->ff->upload = drv_upload;
	dev->ff->playback = drv_playback;
	// The device declared only periodic effects; creating the store added rumble, as it can be
	// converted.
	EXPECT_TRUE(test_bit(FF_RUMBLE, dev->ffbit));
	struct ff_effect e = rumble(-1, 0xffff, 0xffff);
	ASSERT_EQ(input_ff_upload(dev, &e, file_a), 0);
	const struct ff_effect &stored = dev->ff->effects[0];
	EXPECT_EQ(stored.type, FF_PERIODIC);
	EXPECT_EQ(stored.u.periodic.waveform, FF_SINE);
	EXPECT_EQ(stored.u.periodic.period, 50);
	// A third of the strong magnitude plus a sixth of the weak: 65535 / 3 = 21845 and 65535 / 6 =
	// 10922 make 32767.
	EXPECT_EQ(stored.u.periodic.magnitude, 0x7fff); // 21845 + 10922
	EXPECT_EQ(stored.u.periodic.envelope.attack_length, 0);
	// A waveform the device lacks is refused.
	struct ff_effect sq = {};
	sq.type = FF_PERIODIC;
	sq.id = -1;
	sq.u.periodic.waveform = FF_SQUARE;
	EXPECT_EQ(input_ff_upload(dev, &sq, file_a), -EINVAL);
	free_dev(dev);
}

TEST_F(Ff, SlotsBelongToTheirFiles)
{
	struct input_dev *dev = new_dev({FF_RUMBLE, FF_CONSTANT});
	ASSERT_EQ(input_ff_create(dev, 4), 0);
	dev->ff->upload = drv_upload;
	dev->ff->playback = drv_playback;
	// Fills all four slots: 0 to 2 belong to file_a and 3 to file_b, and each new effect gets the
	// lowest free id.
	for (int i = 0; i < 4; i++) {
		struct ff_effect e = rumble(-1, 1, 1);
		ASSERT_EQ(input_ff_upload(dev, &e, i == 3 ? file_b : file_a), 0);
		EXPECT_EQ(e.id, i);
	}
	struct ff_effect e = rumble(-1, 1, 1);
	EXPECT_EQ(input_ff_upload(dev, &e, file_a), -ENOSPC);
	struct ff_effect other = {};
	other.type = FF_CONSTANT;
	other.id = 3;
	EXPECT_EQ(input_ff_upload(dev, &other, file_b), -EINVAL); // another type
	// Naming slot 3 updates it in place, which only its owner file_b may do; file_a is turned away
	// with the same effect.
	e = rumble(3, 2, 2);
	EXPECT_EQ(input_ff_upload(dev, &e, file_a), -EACCES);
	EXPECT_EQ(input_ff_upload(dev, &e, file_b), 0);
	EXPECT_EQ(input_ff_erase(dev, 3, file_a), -EACCES);
	EXPECT_EQ(input_ff_erase(dev, 9, file_a), -EINVAL);
	// Events play slots in use only; a flush erases the file's slots.
	driver_calls.clear();
	EXPECT_EQ(input_ff_event(dev, EV_FF, 2, 1), 0);
	// Stops and erases slots 0, 1 and 2, which gives the three "play n 0" calls. Slot 3 is
	// file_b's and is left alone.
	EXPECT_EQ(dev->flush(dev, file_a), 0);
	// Slot 1 is free by now: the event still returns 0, but no call reaches the driver.
	EXPECT_EQ(input_ff_event(dev, EV_FF, 1, 1), 0);
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"play 2 1", "play 0 0", "play 1 0", "play 2 0"}));
	EXPECT_EQ(dev->ff->effect_owners[3], file_b);
	free_dev(dev);
}

int drv_erase_fails(struct input_dev *, int id)
{
	driver_calls.push_back("erase " + std::to_string(id));
	return -EIO;
}

// The driver refuses to forget the effect: it stays its file's, stopped.
TEST_F(Ff, FailedEraseGivesTheSlotBack)
{
	struct input_dev *dev = new_dev({FF_RUMBLE});
	ASSERT_EQ(input_ff_create(dev, 2), 0);
	dev->ff->upload = drv_upload;
	dev->ff->playback = drv_playback;
	dev->ff->erase = drv_erase_fails;
	struct ff_effect e = rumble(-1, 1, 1);
	ASSERT_EQ(input_ff_upload(dev, &e, file_a), 0);
	driver_calls.clear();
	EXPECT_EQ(input_ff_erase(dev, e.id, file_a), -EIO);
	// The effect is stopped before the driver is asked to erase it, so a refusal leaves it silent
	// but still owned.
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"play 0 0", "erase 0"}));
	EXPECT_EQ(dev->ff->effect_owners[0], file_a);
	EXPECT_EQ(input_ff_erase(dev, e.id, file_b), -EACCES);
	free_dev(dev);
}

class Memless : public Ff {
protected:
	struct input_dev *dev = nullptr;
	// A failed assertion here leaves only make, but dev is already set, so TearDown still frees
	// it.
	void make(std::initializer_list<unsigned int> bits)
	{
		dev = new_dev(bits);
		ASSERT_EQ(input_ff_create_memless(dev, nullptr, record_play), 0);
	}
	void TearDown() override
	{
		if (dev)
			free_dev(dev);
	}
	// Works on a copy, into which the core writes the slot it chose; the returned id is what play
	// needs.
	int upload(struct ff_effect e)
	{
		e.id = -1;
		EXPECT_EQ(input_ff_upload(dev, &e, file_a), 0);
		return e.id;
	}
	// The value is the number of repetitions, and 0 stops the effect.
	void play(int id, int value) { input_ff_event(dev, EV_FF, (unsigned int)id, value); }
};

TEST_F(Memless, RepetitionsRestartAfterTheDelay)
{
	make({FF_RUMBLE});
	// Each repetition waits 100 and plays for 200: on at 1100, off at 1300, on again at 1400 after
	// a new delay, and off for the last time at 1900.
	int id = upload(rumble(-1, 0x1000, 0x2000, 200, 100));
	play(id, 3);
	EXPECT_TRUE(played.empty());
	run_until(3000);
	EXPECT_EQ(played, (std::vector<std::string>{
				  "1100 type 50 strong 1000 weak 2000 x 4096 y 8192",
				  "1300 type 50 strong 0000 weak 0000 x 0 y 0",
				  "1400 type 50 strong 1000 weak 2000 x 4096 y 8192",
				  "1600 type 50 strong 0000 weak 0000 x 0 y 0",
				  "1700 type 50 strong 1000 weak 2000 x 4096 y 8192",
				  "1900 type 50 strong 0000 weak 0000 x 0 y 0",
			  }));
	EXPECT_FALSE(timer_armed);
}

TEST_F(Memless, StopTakesEffectAtOnce)
{
	make({FF_RUMBLE});
	int a = upload(rumble(-1, 0x1000, 0, 0));
	int b = upload(rumble(-1, 0x0100, 0, 0));
	play(a, 1);
	play(b, 1);
	// Nothing is handed to the device at the play itself but one tick later, when both effects go
	// out as a sum: 0x1000 + 0x0100 = 0x1100, or 4352.
	run_until(1001);
	EXPECT_EQ(played.back(), "1001 type 50 strong 1100 weak 0000 x 4352 y 0");
	// No run_until follows: the stop reaches the device within the event call, with b's 0x0100
	// alone remaining.
	play(a, 0);
	EXPECT_EQ(played.back(), "1001 type 50 strong 0100 weak 0000 x 256 y 0");
}

TEST_F(Memless, CombiningClampsAndScales)
{
	make({FF_RUMBLE, FF_CONSTANT});
	EXPECT_TRUE(test_bit(FF_PERIODIC, dev->ffbit) && test_bit(FF_GAIN, dev->ffbit));
	play(upload(rumble(-1, 0xffff, 0xffff)), 1);
	play(upload(rumble(-1, 0xffff, 0xffff)), 1);
	run_until(1001);
	// Two full rumbles stay at 0xffff instead of wrapping; as a signed number that prints as -1.
	EXPECT_EQ(played.back(), "1001 type 50 strong ffff weak ffff x -1 y -1");
	played.clear();
	struct ff_effect c = {};
	c.type = FF_CONSTANT;
	c.direction = 0;
	c.u.constant.level = 0x4000;
	play(upload(c), 1);
	run_until(1002);
	// A constant force combines apart from the rumbles: x 0 and y up for direction 0.
	ASSERT_EQ(played.size(), 2u);
	// The level 0x4000 arrives as 64, a 256th of it, and up is negative y. The weak field shares
	// those bytes and so shows -64 as ffc0.
	EXPECT_EQ(played[1], "1002 type 52 strong 0000 weak ffc0 x 0 y -64");
}

// Periodic effects need a device that declares them itself: the store's
// own bitmap is taken before the memoryless layer adds periodic.
TEST_F(Memless, GainScalesPeriodicMagnitude)
{
	make({FF_RUMBLE, FF_PERIODIC, FF_SINE});
	struct ff_effect p = {};
	p.type = FF_PERIODIC;
	p.u.periodic.waveform = FF_SINE;
	p.u.periodic.magnitude = 0x7fff;
	play(upload(p), 1);
	run_until(1001);
	// The magnitude's full scale 0x7fff is stretched to the rumble's full scale 0xffff.
	EXPECT_EQ(played.back(), "1001 type 51 strong ffff weak ffff x -1 y -1");
	// A gain of 0x8000 is about half of full and is applied in the event call itself, without
	// waiting for a tick.
	input_ff_event(dev, EV_FF, FF_GAIN, 0x8000);
	EXPECT_EQ(played.back(), "1001 type 51 strong 8000 weak 8000 x -32768 y -32768");
	input_ff_event(dev, EV_FF, FF_GAIN, 0x10000); // out of range: ignored
	EXPECT_EQ(played.back(), "1001 type 51 strong 8000 weak 8000 x -32768 y -32768");
}

TEST_F(Memless, AttackRampsTheMagnitude)
{
	make({FF_RUMBLE, FF_PERIODIC, FF_SINE});
	struct ff_effect p = {};
	p.type = FF_PERIODIC;
	p.u.periodic.waveform = FF_SINE;
	p.u.periodic.magnitude = 0x4000;
	p.u.periodic.envelope.attack_length = 100;
	p.u.periodic.envelope.attack_level = 0;
	play(upload(p), 1);
	run_until(1001);
	// Nothing fires here, as the next step is armed for 1051.
	run_until(1050);
	run_until(1200);
	// Started at 1000: 1 ms in, 51 ms in (every 50 ms during the attack),
	// then the full magnitude.
	EXPECT_EQ(played, (std::vector<std::string>{"1001 type 51 strong 0146 weak 0146 x 326 y 326",
						     "1051 type 51 strong 4146 weak 4146 x 16710 y 16710",
						     "1101 type 51 strong 8000 weak 8000 x -32768 y -32768"}));
}

TEST_F(Memless, FadeLowersTheMagnitudeBeforeTheEnd)
{
	make({FF_RUMBLE, FF_PERIODIC, FF_SINE});
	struct ff_effect p = {};
	p.type = FF_PERIODIC;
	p.replay.length = 300;
	p.u.periodic.waveform = FF_SINE;
	p.u.periodic.magnitude = 0x4000;
	p.u.periodic.envelope.fade_length = 100;
	p.u.periodic.envelope.fade_level = 0;
	// With a length of 300 and a fade of 100 the fade begins 200 after the start. At 1250 half of
	// 0x4000 is left, which stretches to 0x4000 in the rumble scale.
	play(upload(p), 1);
	run_until(2000);
	// Full until the fade starts at 1200, half way down 50 ms before the
	// end, and nothing once it ended at 1300.
	EXPECT_EQ(played, (std::vector<std::string>{"1001 type 51 strong 8000 weak 8000 x -32768 y -32768",
						     "1200 type 51 strong 8000 weak 8000 x -32768 y -32768",
						     "1250 type 51 strong 4000 weak 4000 x 16384 y 16384",
						     "1300 type 51 strong 0000 weak 0000 x 0 y 0"}));
	EXPECT_FALSE(timer_armed);
}

// The device goes while an effect plays: the timer is stopped before
// its record is freed.
TEST_F(Memless, DestroyStopsTheArmedTimer)
{
	make({FF_RUMBLE});
	play(upload(rumble(-1, 0x1000, 0, 500)), 1);
	run_until(1001);
	EXPECT_TRUE(timer_armed); // for the end at 1500
	free_dev(dev);
	// Keeps TearDown from freeing the device a second time.
	dev = nullptr;
	// Armed exactly once when stopped: an idle timer would have left this at 0.
	EXPECT_EQ(timer_deleted_armed, 1);
}

} // namespace
