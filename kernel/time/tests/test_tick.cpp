// The tick's one-shot mode and the broadcast device, on fake clock-event
// devices spread over four processors: the switch to one-shot mode and
// its refusals, programming with retries, and who the broadcast device
// serves as processors ask for it, enter and leave deep idle.
//
// Every case starts from a clean slate: the registry of the folder's
// internal header emptied, the per-processor records through their
// accessors.
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/irq.h>
#include <quarn/seqlock.h>
#include <quarn/cpumask.h>
#include <asm/pda.h>
#include <asm/ptrace.h>
#include "../internal.h"
#include <quarn/errno.h>
#include <gtest/gtest.h>
#include <deque>
#include <vector>
#include "host_shims.h"

// Drives the tick and clock-event code on one thread, with the time, the processor number and the
// devices all held by the test. A case registers fake devices, sends notifications or calls a
// device's handler directly, then reads back what the devices recorded and what the per-processor
// records and broadcast masks hold. The stubs below share globals with the cases: fake_now is the
// clock, host_pda.cpunumber decides which processor the code believes it runs on, and hres_clock
// answers whether the clock is fine enough. The fixture's SetUp must run before a device is
// registered, and table-driven cases call it again for a fresh start in each row.
DEFINE_SEQLOCK(xtime_lock);
volatile u64 jiffies_64;

namespace {
// One millisecond in nanoseconds. It equals the tick period the cases expect (tick_period_ns is
// checked to be 1'000'000), so a lateness of 2 * MS + MS / 2 reads directly as two and a half
// periods.
constexpr s64 MS = 1'000'000;
// Stands still unless a case or its on_broadcast hook moves it. That is why programmed deltas can
// be compared exactly: an event at fake_now + 5 * MS reaches the device as 5'000'000.
s64 fake_now;
bool hres_clock;
std::vector<unsigned long> broadcasts; // masks the broadcast operation was given
// What the receivers of a broadcast do meanwhile, if anything.
std::function<void(unsigned long mask)> on_broadcast;
} // namespace

// Every line can be steered to one processor.
static void fake_set_affinity(unsigned int, u64) {}
static struct irq_chip steerable_chip = {.set_affinity = fake_set_affinity};
struct irq_desc irq_desc[NR_IRQS];
// Filled in by a dynamic initialiser, so every line already has a chip with a set_affinity
// operation before the first case runs. A case that needs an unsteerable line must swap the chip
// and put this one back, since SetUp does not touch irq_desc.
static int steerable_lines = [] {
	for (auto &d : irq_desc)
		d.chip = &steerable_chip;
	return 0;
}();
static u64 steered_mask; // the last affinity a line was given
int set_irq_affinity(unsigned int irq, u64 mask)
{
	steered_mask = mask;
	return 0;
}

extern "C" {
ktime_t ktime_get(void) { return fake_now; }
void update_wall_time(void) {}
int clock_valid_for_hres(void) { return hres_clock; }
void log_reader_tick(void) {}

// The cross-processor call runs the function as the target processor.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	// Saved rather than assumed to be 0, so that a call made while a case is already posing as
	// another processor returns to that one. The function runs to its end before this returns,
	// whatever wait says.
	unsigned int was = host_pda.cpunumber;
	host_pda.cpunumber = (unsigned int)cpu;
	func(info);
	host_pda.cpunumber = was;
	return 0;
}

// The tick emulation's timer runs only when a case calls its handler.
void hrtimer_interrupt(struct clock_event_device *dev) {}
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode) { *timer = {}; }
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	timer->expires = tim;
	timer->state = HRTIMER_STATE_ENQUEUED;
	return 0;
}
// Whole intervals past now, as many as it took.
unsigned long hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	// The comparison includes equality, so the new expiry is strictly later than now. With expiry
	// 0, now 2 ms and a 1 ms interval it steps to 3 ms and returns 3. The interval must be
	// positive or the loop would not end.
	unsigned long n = 0;
	for (; timer->expires <= now; n++)
		timer->expires += interval;
	return n;
}

// The interrupted frame, and the jiffies each tick charged.
struct entry_regs *tick_irq_regs;
// Null unless a case sets tick_irq_regs, which is how a handler is made to look as if it ran
// outside an interrupt.
struct entry_regs *get_irq_regs(void) { return tick_irq_regs; }
u64 charged_user, charged_system;
void account_user_time(struct task_struct *p, u64 t) { charged_user += t; }
void account_system_time(struct task_struct *p, int hardirq_offset, u64 t) { charged_system += t; }
int hrtimer_cancel(struct hrtimer *timer)
{
	timer->state = HRTIMER_STATE_INACTIVE;
	return 0;
}
}

namespace {

// A clock-event device that counts in nanoseconds (mult 1, shift 0) and
// records what it was asked.
struct fake_dev {
	struct clock_event_device dev;
	std::vector<unsigned long> programmed; // deltas, accepted or not
	std::vector<int> modes;
	// Consumed from the front, one result per call. Once the queue is empty the device accepts
	// everything, so a case queues just the failures it wants.
	std::deque<int> refusals; // results of the next set_next_event calls
	int handled = 0;          // event_handler calls, once the test installs count_event

	static fake_dev *of(struct clock_event_device *d) { return container_of(d, fake_dev, dev); }
	static int set_next(unsigned long evt, struct clock_event_device *d)
	{
		// The request is recorded before the answer is chosen, so refused deltas show up in
		// programmed as well. Its size therefore counts attempts that reached the device, not
		// successes.
		fake_dev *f = of(d);
		f->programmed.push_back(evt);
		if (f->refusals.empty())
			return 0;
		int r = f->refusals.front();
		f->refusals.pop_front();
		return r;
	}
	static void set_mode(enum clock_event_mode mode, struct clock_event_device *d) { of(d)->modes.push_back(mode); }
	static void send(cpumask_t mask)
	{
		broadcasts.push_back(mask.bits[0]);
		if (on_broadcast)
			on_broadcast(mask.bits[0]);
	}
	static void count_event(struct clock_event_device *d) { of(d)->handled++; }

	// With mult 1 and shift 0 a delta in device ticks is the same number as in nanoseconds, which
	// the checks on programmed rely on. The limits allow deltas from 1000 ns to 10 s; cases that
	// test the minimum overwrite min_delta_ns after construction. The interrupt number stays 0
	// from the zeroed dev unless a case sets it.
	fake_dev(const char *name, unsigned int features, int rating, unsigned long cpus) : dev{}
	{
		dev.name = name;
		dev.features = features;
		dev.max_delta_ns = 10'000 * MS;
		dev.min_delta_ns = 1000;
		dev.mult = 1;
		dev.shift = 0;
		dev.rating = rating;
		dev.cpumask.bits[0] = cpus;
		dev.set_next_event = set_next;
		dev.set_mode = set_mode;
		dev.broadcast = send;
		INIT_LIST_HEAD(&dev.list);
	}
};

constexpr unsigned int PERIODIC = CLOCK_EVT_FEAT_PERIODIC, ONESHOT = CLOCK_EVT_FEAT_ONESHOT,
			C3STOP = CLOCK_EVT_FEAT_C3STOP, DUMMY = CLOCK_EVT_FEAT_DUMMY;

struct tick_test : ::testing::Test {
	// Growing a deque at the end does not move its elements. The registry links devices through
	// dev.list and the cases keep references from add(), so a container that relocates would leave
	// both dangling. SetUp does not empty it: devices from earlier rows stay alive but are no
	// longer in the registry's lists.
	std::deque<fake_dev> devs; // stable addresses

	void SetUp() override
	{
		INIT_LIST_HEAD(&clockevent_devices);
		INIT_LIST_HEAD(&clockevents_released);
		// The chain and the notifier's own link are both cleared because tick_init() runs again on
		// every SetUp. Leftover links would tie the new chain to the old one.
		clockevents_chain.head = nullptr;
		tick_notifier.next = nullptr;
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			*tick_get_device(cpu) = {};
			__builtin_memset((void *)tick_get_tick_sched(cpu), 0, sizeof(struct tick_sched_state));
		}
		// Neither a processor number nor the -1 that means nobody is left. Registering the first
		// tick device on processor 0 is expected to turn it into 0.
		timekeeping_cpu = -2;
		tick_period_ns = 0;
		next_tick_time = 0;
		last_jiffies_time = 0;
		*tick_get_broadcast_device() = {};
		cpus_clear(*tick_get_broadcast_mask());
		cpus_clear(*tick_get_broadcast_oneshot_mask());
		broadcast_forced = 0;
		// Four processors, 0 to 3, all online. Masks throughout the cases read the same way, one
		// bit per processor: 0x6 is processors 1 and 2, 0xa is 1 and 3.
		cpu_possible_map.bits[0] = cpu_online_map.bits[0] = 0xf;
		host_pda.cpunumber = 0;
		fake_now = 1000 * MS;
		hres_clock = true;
		broadcasts.clear();
		on_broadcast = nullptr;
		host_log.clear();
		// Comes last, so that it works on the emptied lists, masks and records. jiffies_64,
		// steered_mask and the charged counters are not reset here, so cases compare differences
		// or clear them themselves.
		tick_init();
	}
	void TearDown() override
	{
		// A failed ASSERT leaves a case at once, possibly while it poses as another processor.
		// Resetting the number and the maps here keeps that from reaching the next test.
		host_pda.cpunumber = 0;
		cpu_possible_map = cpu_online_map = CPU_MASK_CPU0;
	}

	fake_dev &add(const char *name, unsigned int features, int rating, unsigned long cpus)
	{
		return devs.emplace_back(name, features, rating, cpus);
	}
	// Registered from the given processor, as a driver there would.
	void register_on(int cpu, fake_dev &d)
	{
		host_pda.cpunumber = (unsigned int)cpu;
		clockevents_register_device(&d.dev);
		host_pda.cpunumber = 0;
	}
	// One local timer per processor that stops in deep idle, and a global
	// device fit for broadcast.
	fake_dev *lapics[4];
	fake_dev *hpet;
	// The local timers go first: once each processor has its own device, the global one cannot
	// become a tick device and is left for broadcast. The lower rating of hpet (50 against 100)
	// does not matter for that role. Afterwards processor 0 keeps the time, having registered the
	// first device, and no processor is on broadcast yet.
	void setup_broadcast_machine()
	{
		for (int cpu = 0; cpu < 4; cpu++) {
			lapics[cpu] = &add("lapic", PERIODIC | ONESHOT | C3STOP, 100, 1ul << cpu);
			register_on(cpu, *lapics[cpu]);
		}
		hpet = &add("hpet", PERIODIC | ONESHOT, 50, 0xf);
		register_on(0, *hpet);
		ASSERT_EQ(tick_get_broadcast_device()->evtdev, &hpet->dev);
	}
	// Names the processor in the argument while the caller stays processor 0. This suits the on,
	// off, force, dying and dead reasons, which may concern a processor other than the one
	// telling.
	void notify_on(int cpu, unsigned long reason)
	{
		int c = cpu;
		clockevents_notify(reason, &c);
	}
	// Poses as the processor itself and passes no argument, for the deep-idle enter and exit
	// reasons, which act on whichever processor is calling.
	void notify_as(int cpu, unsigned long reason)
	{
		host_pda.cpunumber = (unsigned int)cpu;
		clockevents_notify(reason, nullptr);
		host_pda.cpunumber = 0;
	}
	unsigned long bmask() { return tick_get_broadcast_mask()->bits[0]; }
	unsigned long omask() { return tick_get_broadcast_oneshot_mask()->bits[0]; }
};

// A refused switch must leave everything as it was: the handler, the device mode, the
// per-processor tick mode and the broadcast layer. The dummy row has the one-shot feature, so it
// gets past the reason given for the periodic-only row and is refused for being a dummy.
TEST_F(tick_test, switch_to_oneshot_refuses_unfit_devices_with_the_reason)
{
	struct row {
		const char *what;
		unsigned int features; // 0: no device at all
		const char *message;
	} rows[] = {
		{"no tick device", 0, "<6>Clockevents: could not switch to one-shot mode: no tick device\n"},
		{"periodic only", PERIODIC, "<6>Clockevents: could not switch to one-shot mode: pit does not support one-shot mode.\n"},
		{"dummy", ONESHOT | DUMMY, "<6>Clockevents: could not switch to one-shot mode: pit is not functional.\n"},
	};
	for (const auto &r : rows) {
		// Each row needs its own empty registry, otherwise the previous row's pit would still be
		// processor 0's tick device.
		SetUp();
		fake_dev *d = nullptr;
		if (r.features) {
			d = &add("pit", r.features, 100, 0x1);
			register_on(0, *d);
			ASSERT_EQ(tick_get_device(0)->evtdev, &d->dev) << r.what;
		}
		void (*before)(struct clock_event_device *) = d ? d->dev.event_handler : nullptr;
		int mode_before = d ? d->dev.mode : 0;
		// Registration may log too; only what the switch prints is compared.
		host_log.clear();
		EXPECT_EQ(tick_switch_to_oneshot(fake_dev::count_event), -EINVAL) << r.what;
		EXPECT_EQ(host_log, r.message) << r.what;
		EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC) << r.what;
		EXPECT_FALSE(tick_broadcast_oneshot_active()) << r.what;
		if (d) {
			EXPECT_EQ(d->dev.event_handler, before) << r.what;
			EXPECT_EQ(d->dev.mode, mode_before) << r.what;
		}
	}
}

TEST_F(tick_test, switch_to_oneshot_takes_the_handler_and_the_broadcast_layer_along)
{
	fake_dev &d = add("lapic", PERIODIC | ONESHOT, 100, 0x1);
	register_on(0, d);
	EXPECT_EQ(timekeeping_cpu, 0);
	EXPECT_EQ(tick_period_ns, 1'000'000);
	EXPECT_EQ(d.dev.mode, CLOCK_EVT_MODE_PERIODIC);
	EXPECT_EQ(d.dev.event_handler, tick_handle_periodic);

	// Goes through the same switch as tick_switch_to_oneshot, with hrtimer_interrupt as the
	// handler. The empty log shows that no refusal was reported.
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(host_log, "");
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_ONESHOT);
	EXPECT_EQ(d.dev.event_handler, hrtimer_interrupt);
	EXPECT_EQ(d.dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_TRUE(tick_broadcast_oneshot_active());
}

// Every third refusal of a forced request raises the minimum: 1000 becomes 1500 and after six
// refusals 2250, while a zero minimum starts at 5000. The logged figure is twice the stored one,
// so 1500 appears as 3000. An unforced request gets one try and hands the failure back to its
// caller.
TEST_F(tick_test, program_retries_only_when_forced_and_widens_a_refusing_device)
{
	struct row {
		const char *what;
		int force;
		s64 expires; // from now
		int refusals; // set_next_event failures before it accepts
		u64 min_delta;
		int result;
		u64 min_delta_after;
		const char *log;
	} rows[] = {
		{"accepted at once", 1, 5 * MS, 0, 1000, 0, 1000, ""},
		{"unforced refusal is returned", 0, 5 * MS, 1, 1000, -ETIME, 1000, ""},
		{"unforced, time passed", 0, 0, 0, 1000, -ETIME, 1000, ""},
		{"forced, two refusals: no widening", 1, 5 * MS, 2, 1000, 0, 1000, ""},
		{"forced, three refusals: widened by half", 1, 5 * MS, 3, 1000, 0, 1500,
		 "<4>CE: lapic increasing min_delta_ns to 3000 nsec\n"},
		{"forced, six refusals: widened twice", 1, 5 * MS, 6, 1000, 0, 2250,
		 "<4>CE: lapic increasing min_delta_ns to 3000 nsec\n<4>CE: lapic increasing min_delta_ns to 4500 nsec\n"},
		{"forced from a zero minimum", 1, 5 * MS, 3, 0, 0, 5000,
		 "<4>CE: lapic increasing min_delta_ns to 10000 nsec\n"},
	};
	for (const auto &r : rows) {
		SetUp();
		fake_dev &d = add("lapic", ONESHOT, 100, 0x1);
		d.dev.min_delta_ns = r.min_delta;
		d.dev.mode = CLOCK_EVT_MODE_ONESHOT;
		for (int i = 0; i < r.refusals; i++)
			d.refusals.push_back(-ETIME);
		// A marker no row asks for, so that a request rejected before it reaches the device can be
		// told from one that was programmed.
		d.dev.next_event = KTIME_MAX;
		EXPECT_EQ(tick_dev_program(&d.dev, fake_now + r.expires, r.force), r.result) << r.what;
		EXPECT_EQ(d.dev.min_delta_ns, r.min_delta_after) << r.what;
		EXPECT_EQ(host_log, r.log) << r.what;
		// A time already passed is turned down without asking the device: nothing is recorded and
		// next_event keeps the marker.
		if (r.expires <= 0) {
			EXPECT_TRUE(d.programmed.empty()) << r.what;
			EXPECT_EQ(d.dev.next_event, KTIME_MAX) << r.what << ": nothing programmed";
			continue;
		}
		// The first try asks for the time given; every retry for the
		// device's minimum from now, as it stood at that retry.
		ASSERT_EQ(d.programmed.size(), (size_t)(r.force ? r.refusals + 1 : 1)) << r.what;
		EXPECT_EQ(d.programmed[0], (unsigned long)r.expires) << r.what;
		if (r.result == 0) {
			// The clock does not move between tries, so the last delta equals the minimum itself,
			// already widened. With three refusals the device sees 5'000'000, 1000, 1000 and
			// finally 1500.
			EXPECT_EQ(d.programmed.back(), r.refusals ? d.dev.min_delta_ns : (u64)r.expires) << r.what;
		}
	}
}

TEST_F(tick_test, forced_program_of_a_passed_time_ends_once_the_minimum_is_widened)
{
	// With no minimum every retry lands on now again and is refused,
	// until the third refusal widens it.
	fake_dev &d = add(nullptr, ONESHOT, 100, 0x1);
	d.dev.mode = CLOCK_EVT_MODE_ONESHOT;
	d.dev.min_delta_ns = 0;
	EXPECT_EQ(tick_dev_program(&d.dev, fake_now - MS, 1), 0);
	EXPECT_EQ(host_log, "<4>CE: ? increasing min_delta_ns to 10000 nsec\n");
	EXPECT_EQ(d.dev.next_event, fake_now + 5000);
	// Just one delta: the passed time and the retries with a zero minimum never got as far as the
	// device.
	EXPECT_EQ(d.programmed, (std::vector<unsigned long>{5000}));
}

// The rows build on each other, with no SetUp between them. The first device takes the role and bc
// remembers it, so the later rows check that it keeps it: against a rating of 300 that stops in
// deep idle, and against a rating of 40 that is merely lower than 50.
TEST_F(tick_test, broadcast_device_candidates)
{
	struct row {
		const char *what;
		unsigned int features;
		int rating;
		bool taken;
	} rows[] = {
		{"global device", PERIODIC | ONESHOT, 50, true},
		{"stops in deep idle itself", PERIODIC | ONESHOT | C3STOP, 300, false},
		{"rated no better than the current one", PERIODIC, 40, false},
	};
	// Every processor already has a per-processor device, so a global
	// one can only become the broadcast device.
	for (int cpu = 0; cpu < 4; cpu++)
		register_on(cpu, add("lapic", PERIODIC | ONESHOT | C3STOP, 100, 1ul << cpu));
	struct clock_event_device *bc = nullptr;
	for (const auto &r : rows) {
		fake_dev &d = add("global", r.features, r.rating, 0xf);
		register_on(0, d);
		if (r.taken)
			bc = &d.dev;
		EXPECT_EQ(tick_get_broadcast_device()->evtdev, bc) << r.what;
		EXPECT_EQ(tick_is_broadcast_device(&d.dev), r.taken) << r.what;
		EXPECT_EQ(d.dev.mode, r.taken ? CLOCK_EVT_MODE_SHUTDOWN : CLOCK_EVT_MODE_UNUSED)
			<< r.what << ": nobody needs broadcast yet";
	}
	EXPECT_FALSE(tick_is_broadcast_device(nullptr));
}

// The rows form one sequence, each starting from the mask the previous one left, so their order
// matters. The broadcast device runs exactly while the mask is non-empty. After the force row no
// processor can be taken off again: processor 1 joins, giving 0xa, and its off leaves 0xa
// standing.
TEST_F(tick_test, broadcast_on_and_off_move_processors_and_run_the_device_only_while_needed)
{
	setup_broadcast_machine();
	struct row {
		const char *what;
		int cpu;
		unsigned long reason;
		unsigned long mask;
		int bc_mode;
		int lapic_mode; // of the processor named
	} rows[] = {
		{"first on starts the broadcast device", 1, CLOCK_EVT_NOTIFY_BROADCAST_ON, 0x2, CLOCK_EVT_MODE_PERIODIC,
		 CLOCK_EVT_MODE_SHUTDOWN},
		{"second on", 2, CLOCK_EVT_NOTIFY_BROADCAST_ON, 0x6, CLOCK_EVT_MODE_PERIODIC, CLOCK_EVT_MODE_SHUTDOWN},
		{"on again changes nothing", 2, CLOCK_EVT_NOTIFY_BROADCAST_ON, 0x6, CLOCK_EVT_MODE_PERIODIC,
		 CLOCK_EVT_MODE_SHUTDOWN},
		{"off restarts the local device", 1, CLOCK_EVT_NOTIFY_BROADCAST_OFF, 0x4, CLOCK_EVT_MODE_PERIODIC,
		 CLOCK_EVT_MODE_PERIODIC},
		{"last off shuts the broadcast device down", 2, CLOCK_EVT_NOTIFY_BROADCAST_OFF, 0x0,
		 CLOCK_EVT_MODE_SHUTDOWN, CLOCK_EVT_MODE_PERIODIC},
		{"off of a processor not in the mask", 3, CLOCK_EVT_NOTIFY_BROADCAST_OFF, 0x0, CLOCK_EVT_MODE_SHUTDOWN,
		 CLOCK_EVT_MODE_PERIODIC},
		{"force", 3, CLOCK_EVT_NOTIFY_BROADCAST_FORCE, 0x8, CLOCK_EVT_MODE_PERIODIC, CLOCK_EVT_MODE_SHUTDOWN},
		{"off after force is ignored", 3, CLOCK_EVT_NOTIFY_BROADCAST_OFF, 0x8, CLOCK_EVT_MODE_PERIODIC,
		 CLOCK_EVT_MODE_SHUTDOWN},
		{"even for another processor", 1, CLOCK_EVT_NOTIFY_BROADCAST_ON, 0xa, CLOCK_EVT_MODE_PERIODIC,
		 CLOCK_EVT_MODE_SHUTDOWN},
		{"and its off too", 1, CLOCK_EVT_NOTIFY_BROADCAST_OFF, 0xa, CLOCK_EVT_MODE_PERIODIC,
		 CLOCK_EVT_MODE_SHUTDOWN},
	};
	for (const auto &r : rows) {
		notify_on(r.cpu, r.reason);
		EXPECT_EQ(bmask(), r.mask) << r.what;
		EXPECT_EQ(hpet->dev.mode, r.bc_mode) << r.what;
		EXPECT_EQ(lapics[r.cpu]->dev.mode, r.lapic_mode) << r.what;
		EXPECT_EQ(host_log, "") << r.what;
	}
	EXPECT_EQ(hpet->dev.event_handler, tick_handle_periodic_broadcast);
	EXPECT_EQ(lapics[0]->dev.mode, CLOCK_EVT_MODE_PERIODIC) << "processor 0 was never asked";
}

TEST_F(tick_test, broadcast_requests_that_change_nothing)
{
	setup_broadcast_machine();
	// A processor whose device keeps running in deep idle needs no
	// broadcast.
	fake_dev &steady = add("lapic", PERIODIC | ONESHOT, 200, 0x4);
	register_on(2, steady);
	ASSERT_EQ(tick_get_device(2)->evtdev, &steady.dev);
	notify_on(2, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	EXPECT_EQ(bmask(), 0u);
	EXPECT_EQ(steady.dev.mode, CLOCK_EVT_MODE_PERIODIC);
	EXPECT_EQ(hpet->dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

	cpu_clear(3, cpu_online_map);
	notify_on(3, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	EXPECT_EQ(host_log, "<3>tick-broadcast: ignoring broadcast for offline CPU #3\n");
	EXPECT_EQ(bmask(), 0u);
	EXPECT_EQ(lapics[3]->dev.mode, CLOCK_EVT_MODE_PERIODIC);

	// In periodic broadcast mode, deep idle needs nothing done.
	notify_as(1, CLOCK_EVT_NOTIFY_BROADCAST_ENTER);
	EXPECT_EQ(omask(), 0u);
	EXPECT_EQ(lapics[1]->dev.mode, CLOCK_EVT_MODE_PERIODIC);
}

// Processors 0, 2 and 3 are on broadcast. The one running the handler is served by a direct call
// and the others by a single mask: 0x4 from processor 0 while 3 is offline, then 0x9 (processors 0
// and 3) from processor 2.
TEST_F(tick_test, periodic_broadcast_runs_the_local_handler_and_sends_the_rest_in_one_call)
{
	setup_broadcast_machine();
	for (int cpu : {0, 2, 3})
		notify_on(cpu, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	// Installed after the on requests, straight into the devices. These local devices are shut
	// down by then, yet their handlers are still what the direct delivery calls.
	for (fake_dev *l : lapics)
		l->dev.event_handler = fake_dev::count_event;
	cpu_clear(3, cpu_online_map);
	hpet->dev.event_handler(&hpet->dev);
	EXPECT_EQ(lapics[0]->handled, 1);
	EXPECT_EQ(lapics[2]->handled, 0) << "reached by the broadcast operation, not directly";
	EXPECT_EQ(broadcasts, (std::vector<unsigned long>{0x4})) << "offline processors are left out";

	// Run from another processor, that one's handler is the direct one.
	broadcasts.clear();
	cpu_set(3, cpu_online_map);
	host_pda.cpunumber = 2;
	hpet->dev.event_handler(&hpet->dev);
	host_pda.cpunumber = 0;
	EXPECT_EQ(lapics[2]->handled, 1);
	EXPECT_EQ(broadcasts, (std::vector<unsigned long>{0x9}));
}

TEST_F(tick_test, periodic_broadcast_on_a_oneshot_only_device_delivers_missed_periods)
{
	for (int cpu = 0; cpu < 4; cpu++)
		register_on(cpu, add("lapic", PERIODIC | ONESHOT | C3STOP, 100, 1ul << cpu));
	fake_dev &bc = add("hpet", ONESHOT, 50, 0xf);
	register_on(0, bc);
	// The broadcast device joins the tick's own grid: without a periodic mode its first event is
	// taken from this time.
	next_tick_time = fake_now + MS;
	notify_on(1, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	ASSERT_EQ(bc.dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(bc.dev.next_event, fake_now + MS);

	// The interrupt comes 2.5 periods late: the two periods that are
	// already over are delivered, and the device is set for the next one.
	fake_now += 3 * MS + MS / 2;
	bc.dev.event_handler(&bc.dev);
	EXPECT_EQ(broadcasts, (std::vector<unsigned long>{0x2, 0x2, 0x2}));
	EXPECT_EQ(bc.dev.next_event, fake_now + MS / 2);
}

TEST_F(tick_test, oneshot_broadcast_follows_processors_into_and_out_of_deep_idle)
{
	setup_broadcast_machine();
	next_tick_time = fake_now + MS;
	EXPECT_EQ(tick_init_highres(), 0);
	ASSERT_TRUE(tick_broadcast_oneshot_active());
	EXPECT_EQ(hpet->dev.event_handler, tick_handle_oneshot_broadcast);
	EXPECT_EQ(hpet->dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(hpet->dev.next_event, KTIME_MAX) << "nobody was on broadcast";
	EXPECT_EQ(timekeeping_cpu, 0);
	for (int cpu = 1; cpu < 4; cpu++) {
		host_pda.cpunumber = (unsigned int)cpu;
		EXPECT_EQ(tick_init_highres(), 0);
		// Has to follow the switch, which installs hrtimer_interrupt as the handler.
		lapics[cpu]->dev.event_handler = fake_dev::count_event;
	}
	host_pda.cpunumber = 0;

	// Another running sequence. On enter, the processor's own device stops and the broadcast
	// device must be set no later than that processor's next event; on exit the local device runs
	// again. Repeating either request must not touch the device at all, which mode_change checks.
	struct row {
		const char *what;
		int cpu;
		unsigned long reason;
		s64 next; // the processor's own next event, from now; 0 keeps it
		unsigned long omask;
		s64 bc_next; // from now
		bool mode_change; // of the processor's own device
	} rows[] = {
		{"first in sets the broadcast device", 1, CLOCK_EVT_NOTIFY_BROADCAST_ENTER, 5 * MS, 0x2, 5 * MS, true},
		{"an earlier event reprograms it", 2, CLOCK_EVT_NOTIFY_BROADCAST_ENTER, 3 * MS, 0x6, 3 * MS, true},
		{"a later one does not", 3, CLOCK_EVT_NOTIFY_BROADCAST_ENTER, 4 * MS, 0xe, 3 * MS, true},
		{"entering twice changes nothing", 3, CLOCK_EVT_NOTIFY_BROADCAST_ENTER, 0, 0xe, 3 * MS, false},
		{"leaving", 3, CLOCK_EVT_NOTIFY_BROADCAST_EXIT, 0, 0x6, 3 * MS, true},
		{"leaving twice changes nothing", 3, CLOCK_EVT_NOTIFY_BROADCAST_EXIT, 0, 0x6, 3 * MS, false},
	};
	s64 start = fake_now;
	for (const auto &r : rows) {
		fake_dev *l = lapics[r.cpu];
		// Sets the local event before the processor goes idle, since entering reads it from the
		// device to decide whether the broadcast device needs an earlier time. Going in with 5, 3
		// and 4 ms leaves the broadcast device at 5, 3 and 3 ms.
		if (r.next) {
			ASSERT_EQ(tick_dev_program(&l->dev, start + r.next, 0), 0) << r.what;
		}
		int modes_before = (int)l->modes.size();
		notify_as(r.cpu, r.reason);
		EXPECT_EQ(omask(), r.omask) << r.what;
		EXPECT_EQ(hpet->dev.next_event, start + r.bc_next) << r.what;
		EXPECT_EQ(l->dev.mode, r.reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER ? CLOCK_EVT_MODE_SHUTDOWN
										  : CLOCK_EVT_MODE_ONESHOT)
			<< r.what;
		// Comparing the final mode would not notice a second, needless switch to the same mode;
		// counting the calls does.
		EXPECT_EQ((int)l->modes.size(), modes_before + (r.mode_change ? 1 : 0)) << r.what;
	}
	// The one that left is programmed again for its own event.
	EXPECT_EQ(lapics[3]->programmed.back(), (unsigned long)(4 * MS));
	EXPECT_EQ(lapics[3]->dev.next_event, start + 4 * MS);
	EXPECT_EQ(host_log, "");
}

TEST_F(tick_test, oneshot_broadcast_handler_delivers_everything_due_in_one_pass)
{
	setup_broadcast_machine();
	EXPECT_EQ(tick_init_highres(), 0);
	for (int cpu = 1; cpu < 4; cpu++) {
		host_pda.cpunumber = (unsigned int)cpu;
		EXPECT_EQ(tick_init_highres(), 0);
	}
	s64 start = fake_now;
	// Indexed by processor; entry 0 is unused because processor 0 stays out of deep idle.
	const s64 next[] = {0, 2 * MS, 1 * MS, 4 * MS};
	for (int cpu = 1; cpu < 4; cpu++) {
		host_pda.cpunumber = (unsigned int)cpu;
		lapics[cpu]->dev.event_handler = fake_dev::count_event;
		ASSERT_EQ(tick_dev_program(&lapics[cpu]->dev, start + next[cpu], 0), 0);
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, nullptr);
	}
	host_pda.cpunumber = 0;
	ASSERT_EQ(omask(), 0xeu);
	EXPECT_EQ(hpet->dev.next_event, start + 1 * MS);

	// Late: processors 1 and 2 are both due, 3 is not.
	fake_now = start + 3 * MS;
	hpet->dev.event_handler(&hpet->dev);
	EXPECT_EQ(broadcasts, (std::vector<unsigned long>{0x6}));
	EXPECT_EQ(hpet->dev.next_event, start + 4 * MS) << "set for the one still waiting";
	EXPECT_EQ(omask(), 0xeu) << "delivery does not take them out of deep idle";

	// The receivers' handlers set their devices anew; when that takes
	// long enough for the next event to pass, the handler scans again.
	broadcasts.clear();
	// Stands in for the receivers: they set their events far off, and 20 ns go by. Processor 3's
	// event, 10 ns after the scan, has then passed by the time the handler tries to set it, so it
	// takes a second scan to deliver 0x8 after 0x2.
	on_broadcast = [this](unsigned long mask) {
		for (int cpu = 0; cpu < 4; cpu++)
			if (mask & (1ul << cpu))
				lapics[cpu]->dev.next_event = KTIME_MAX;
		fake_now += 20;
	};
	fake_now = start + 5 * MS;
	lapics[1]->dev.next_event = fake_now;
	// Processor 2 still carries its old event from the first part, which would be due again and
	// spoil the expected masks.
	lapics[2]->dev.next_event = KTIME_MAX;
	lapics[3]->dev.next_event = fake_now + 10;
	hpet->dev.event_handler(&hpet->dev);
	EXPECT_EQ(broadcasts, (std::vector<unsigned long>{0x2, 0x8}));
	EXPECT_EQ(hpet->dev.next_event, KTIME_MAX) << "nothing left to wait for";
}

TEST_F(tick_test, a_dead_processor_leaves_the_broadcast_masks)
{
	setup_broadcast_machine();
	notify_on(1, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	notify_on(2, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	// Taken offline before the dead notification, as the hand-over at the end picks from the
	// online map: with 0, 1 and 2 gone, the role goes to 3.
	cpu_clear(1, cpu_online_map);
	notify_on(1, CLOCK_EVT_NOTIFY_CPU_DEAD);
	EXPECT_EQ(bmask(), 0x4u);
	EXPECT_EQ(hpet->dev.mode, CLOCK_EVT_MODE_PERIODIC);
	EXPECT_EQ(tick_get_device(1)->evtdev, nullptr);
	cpu_clear(2, cpu_online_map);
	notify_on(2, CLOCK_EVT_NOTIFY_CPU_DEAD);
	EXPECT_EQ(bmask(), 0u);
	EXPECT_EQ(hpet->dev.mode, CLOCK_EVT_MODE_SHUTDOWN) << "the last one out shuts it down";

	// The timekeeping processor's role passes to the first one online.
	cpu_clear(0, cpu_online_map);
	notify_on(0, CLOCK_EVT_NOTIFY_CPU_DEAD);
	EXPECT_EQ(timekeeping_cpu, 3);
}

// The dying processor's tick stops before CPU_DEAD is told: waiting that
// long for the hand-over would leave jiffies standing still meanwhile.
TEST_F(tick_test, the_timekeeping_role_leaves_a_processor_as_it_dies)
{
	// Set by hand, as no device is registered in this case.
	timekeeping_cpu = 2;
	notify_on(1, CLOCK_EVT_NOTIFY_CPU_DYING);
	EXPECT_EQ(timekeeping_cpu, 2) << "another processor's death moves nothing";
	notify_on(2, CLOCK_EVT_NOTIFY_CPU_DYING);
	// Processor 2 is still in the online map when it is dying, so the choice has to skip it by
	// number. It falls on 0, the first of the others.
	EXPECT_EQ(timekeeping_cpu, 0) << "still online while it dies, yet not chosen";
	cpumask_t only = cpumask_of_cpu(0);
	cpu_online_map = only;
	notify_on(0, CLOCK_EVT_NOTIFY_CPU_DYING);
	EXPECT_EQ(timekeeping_cpu, -1) << "nobody is left";
}

} // namespace

namespace {

// A look uses up the processor's mark whatever its answer, so even the fit row gets 0 when asked
// again without a new mark. The remaining rows each take away one condition and expect 0.
TEST_F(tick_test, highres_is_possible_once_per_mark_and_only_with_fit_devices)
{
	struct row {
		const char *what;
		bool marked, hres, oneshot_device, nohz_mode;
		int allow_nohz;
		int result;
	} rows[] = {
		{"all fit", true, true, true, false, 0, 1},
		{"nothing new since the last look", false, true, true, false, 0, 0},
		{"clock source not fit", true, false, true, false, 0, 0},
		{"tick device without one-shot mode", true, true, false, false, 0, 0},
		{"already in a no-tick mode", true, true, true, true, 0, 0},
		{"the tick would be stopped", true, true, true, false, 1, 0},
	};
	for (const auto &r : rows) {
		SetUp();
		fake_dev &d = add("lapic", PERIODIC | (r.oneshot_device ? ONESHOT : 0), 100, 0x1);
		register_on(0, d);
		// Cleared after registering the device, so that the row's own mark is the only one that
		// counts.
		tick_get_tick_sched(0)->check_clocks = 0;
		if (r.marked)
			tick_mark_check_clocks();
		hres_clock = r.hres;
		tick_get_tick_sched(0)->nohz_mode = r.nohz_mode;
		EXPECT_EQ(tick_highres_possible(r.allow_nohz), r.result) << r.what;
		EXPECT_EQ(tick_get_tick_sched(0)->check_clocks, 0u) << r.what << ": the mark is used up";
		EXPECT_EQ(tick_highres_possible(r.allow_nohz), 0) << r.what << ": asked again";
	}
	tick_mark_check_clocks_all();
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(tick_get_tick_sched(cpu)->check_clocks, 1u) << "processor " << cpu;
}

} // namespace

namespace {

// A newcomer must serve this processor, must not lose one-shot mode or a per-processor binding
// that the current device has, and must be rated strictly higher. A rating of 300 therefore loses
// to 100 where one of the first conditions fails, and an equal rating changes nothing.
TEST_F(tick_test, a_new_device_replaces_the_tick_device_only_when_better)
{
	struct row {
		const char *what;
		unsigned int cur_features;
		int cur_rating;
		unsigned long cur_cpus;
		unsigned int new_features;
		int new_rating;
		unsigned long new_cpus;
		bool replaced;
	} rows[] = {
		{"higher rating", PERIODIC | ONESHOT, 100, 0x1, PERIODIC | ONESHOT, 150, 0x1, true},
		{"lower rating", PERIODIC | ONESHOT, 100, 0x1, PERIODIC | ONESHOT, 50, 0x1, false},
		{"equal rating", PERIODIC | ONESHOT, 100, 0x1, PERIODIC | ONESHOT, 100, 0x1, false},
		{"no one-shot mode never replaces one-shot", PERIODIC | ONESHOT, 100, 0x1, PERIODIC, 300, 0x1, false},
		{"one-shot may replace periodic-only", PERIODIC, 100, 0x1, PERIODIC | ONESHOT, 150, 0x1, true},
		{"a global device never replaces a per-processor one", PERIODIC | ONESHOT, 100, 0x1, PERIODIC | ONESHOT,
		 300, 0xf, false},
		{"a better global device replaces a global one", PERIODIC, 100, 0xf, PERIODIC, 200, 0xf, true},
		{"a device for other processors only", PERIODIC | ONESHOT, 100, 0x1, PERIODIC | ONESHOT, 300, 0x2,
		 false},
	};
	for (const auto &r : rows) {
		SetUp();
		fake_dev &cur = add("cur", r.cur_features, r.cur_rating, r.cur_cpus);
		register_on(0, cur);
		ASSERT_EQ(tick_get_device(0)->evtdev, &cur.dev) << r.what;
		EXPECT_EQ(timekeeping_cpu, 0) << r.what;
		fake_dev &nw = add("new", r.new_features, r.new_rating, r.new_cpus);
		register_on(0, nw);
		EXPECT_EQ(tick_get_device(0)->evtdev, r.replaced ? &nw.dev : &cur.dev) << r.what;
		struct clock_event_device *ticking = r.replaced ? &nw.dev : &cur.dev;
		EXPECT_EQ(ticking->event_handler, tick_handle_periodic) << r.what;
		if (r.replaced) {
			// The replaced device must let go of the tick: were its old handler left in place, one
			// more interrupt from it would count as a tick.
			EXPECT_EQ(cur.dev.event_handler, clockevent_noop_handler) << r.what;
			EXPECT_NE(cur.dev.mode, CLOCK_EVT_MODE_PERIODIC) << r.what << ": the old device stops ticking";
		}
		EXPECT_EQ(timekeeping_cpu, 0) << r.what;
	}
}

TEST_F(tick_test, a_global_device_ticks_only_on_a_line_that_can_be_steered)
{
	static struct irq_chip fixed_chip = {};
	fake_dev &first = add("fixed", PERIODIC | ONESHOT, 100, 0xf);
	first.dev.irq = 3;
	// The chip matters only during registration, so it is swapped for that one call and put back
	// for the cases that follow.
	irq_desc[3].chip = &fixed_chip;
	register_on(1, first);
	irq_desc[3].chip = &steerable_chip;
	EXPECT_EQ(tick_get_device(1)->evtdev, nullptr) << "its interrupts could arrive anywhere";

	// Not reset by SetUp, so it is cleared here to be sure that the mask comes from this
	// registration. 0x2 is processor 1.
	steered_mask = 0;
	fake_dev &second = add("steered", PERIODIC | ONESHOT, 100, 0xf);
	second.dev.irq = 4;
	register_on(1, second);
	EXPECT_EQ(tick_get_device(1)->evtdev, &second.dev);
	EXPECT_EQ(steered_mask, 0x2u) << "the line follows the processor it ticks";
}

// The dummy cannot interrupt, so registering it puts its processor on broadcast with no request
// from anybody and starts the broadcast device. It still gets the periodic handler, because that
// is what the broadcast calls on processor 1. Taking the processor off would leave it with no
// tick, so off is ignored.
TEST_F(tick_test, a_dummy_tick_device_leaves_its_processor_to_the_broadcast_device)
{
	fake_dev &hpet = add("hpet", PERIODIC | ONESHOT, 50, 0xf);
	register_on(0, add("lapic", PERIODIC | ONESHOT | C3STOP, 100, 0x1));
	register_on(0, hpet);
	ASSERT_EQ(tick_get_broadcast_device()->evtdev, &hpet.dev);
	fake_dev &dummy = add("lapic", PERIODIC | ONESHOT | DUMMY, 100, 0x2);
	register_on(1, dummy);
	EXPECT_EQ(tick_get_device(1)->evtdev, &dummy.dev);
	EXPECT_EQ(dummy.dev.event_handler, tick_handle_periodic);
	EXPECT_EQ(dummy.dev.mode, CLOCK_EVT_MODE_SHUTDOWN) << "never started itself";
	EXPECT_EQ(bmask(), 0x2u);
	EXPECT_EQ(hpet.dev.mode, CLOCK_EVT_MODE_PERIODIC);
	EXPECT_EQ(hpet.dev.event_handler, tick_handle_periodic_broadcast);
	// Nor can it be asked to leave broadcast.
	notify_on(1, CLOCK_EVT_NOTIFY_BROADCAST_OFF);
	EXPECT_EQ(bmask(), 0x2u);
}

} // namespace

namespace {

// The periodic mask is 0x6 when processor 2 switches. The switching processor is left out and the
// rest, 0x2, move to the one-shot mask with the next tick, half a period away, as their event.
// Without that, processor 1 would get no further tick from the broadcast device.
TEST_F(tick_test, switching_broadcast_to_oneshot_carries_the_periodic_clients_over)
{
	setup_broadcast_machine();
	notify_on(1, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	notify_on(2, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	ASSERT_EQ(hpet->dev.mode, CLOCK_EVT_MODE_PERIODIC);
	next_tick_time = fake_now + MS / 2;

	// Processor 2 switches first: it takes over timekeeping, and the
	// other processor on broadcast waits for the next tick in deep idle.
	host_pda.cpunumber = 2;
	EXPECT_EQ(tick_init_highres(), 0);
	host_pda.cpunumber = 0;
	EXPECT_EQ(timekeeping_cpu, 2);
	EXPECT_EQ(hpet->dev.event_handler, tick_handle_oneshot_broadcast);
	EXPECT_EQ(hpet->dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(omask(), 0x2u);
	EXPECT_EQ(lapics[1]->dev.next_event, next_tick_time);
	EXPECT_EQ(hpet->dev.next_event, next_tick_time);
	EXPECT_EQ(hpet->programmed.back(), (unsigned long)(MS / 2));

	// Later switches leave the broadcast device as it is.
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(timekeeping_cpu, 2);
	EXPECT_EQ(omask(), 0x2u);

	// In one-shot mode "on" leaves the local device running.
	notify_on(3, CLOCK_EVT_NOTIFY_BROADCAST_ON);
	EXPECT_EQ(bmask(), 0xeu);
	EXPECT_NE(lapics[3]->dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
}

} // namespace

namespace {

// At 3.5 ms the periods ending at 1, 2 and 3 ms are over. With a fine clock all three advance
// jiffies; otherwise one interrupt counts as one jiffy. The next event is at 4 ms in both rows, so
// lateness does not shift the grid.
TEST_F(tick_test, a_late_oneshot_tick_replays_missed_periods_only_with_a_fine_clock)
{
	struct row {
		const char *what;
		bool hres;
		u64 jiffies; // advanced by one late interrupt
	} rows[] = {
		{"high-resolution clock source", true, 3},
		{"the jiffies clock", false, 1},
	};
	for (const auto &r : rows) {
		SetUp();
		fake_dev &d = add("pit", ONESHOT, 100, 0x1);
		register_on(0, d);
		ASSERT_EQ(d.dev.mode, CLOCK_EVT_MODE_ONESHOT) << r.what << ": no periodic mode";
		ASSERT_EQ(d.dev.next_event, fake_now + MS) << r.what;
		hres_clock = r.hres;
		// jiffies_64 carries over from earlier rows and cases, so the difference is checked.
		u64 before = jiffies_64;
		fake_now += 3 * MS + MS / 2;
		d.dev.event_handler(&d.dev);
		EXPECT_EQ(jiffies_64 - before, r.jiffies) << r.what;
		EXPECT_EQ(d.dev.next_event, fake_now + MS / 2) << r.what << ": re-armed on the period grid";
	}
}

// A periodic device keeps interrupting by itself, so another interrupt may be pending while the
// late one is handled. At two and a half periods late three periods are over: two are charged now,
// one of them counted as missed, and the third is left to the pending interrupt. Charging all
// three would put jiffies ahead when that one arrives.
TEST_F(tick_test, a_late_periodic_tick_replays_all_but_the_period_still_pending)
{
	struct row {
		const char *what;
		bool hres;
		s64 late;       // past the interrupt's period
		u64 jiffies;    // advanced by the late interrupt
		u64 then;       // and by the one pending meanwhile
		unsigned long missed; // periods counted as made good
	} rows[] = {
		{"on time", true, MS / 5, 1, 1, 0},
		{"two and a half periods late", true, 2 * MS + MS / 2, 2, 1, 1},
		{"the jiffies clock cannot tell", false, 2 * MS + MS / 2, 1, 1, 0},
	};
	for (const auto &r : rows) {
		SetUp();
		fake_dev &d = add("pit", PERIODIC | ONESHOT, 100, 0x1);
		register_on(0, d);
		ASSERT_EQ(d.dev.mode, CLOCK_EVT_MODE_PERIODIC) << r.what;
		hres_clock = r.hres;
		fake_now = next_tick_time + r.late;
		u64 before = jiffies_64;
		d.dev.event_handler(&d.dev);
		EXPECT_EQ(jiffies_64 - before, r.jiffies) << r.what;
		before = jiffies_64;
		fake_now += MS / 10;
		d.dev.event_handler(&d.dev);
		EXPECT_EQ(jiffies_64 - before, r.then) << r.what << ": never ahead of the clock by more than a period";
		EXPECT_EQ(tick_get_tick_sched(0)->missed_periods, r.missed) << r.what;
	}
}

} // namespace

namespace {

TEST_F(tick_test, an_emulated_tick_charges_every_period_since_the_last_one)
{
	struct entry_regs kernel_frame = {}, user_frame = {};
	user_frame.cs = 0x33;
	struct row {
		const char *what;
		s64 late;                // past the tick's expiry
		struct entry_regs *regs; // none: run outside an interrupt
		u64 user, system;        // jiffies charged
		unsigned long missed;    // periods counted as missed
	} rows[] = {
		{"on time", MS / 5, &kernel_frame, 0, 1, 0},
		{"three periods held up", 3 * MS + MS / 2, &kernel_frame, 0, 4, 3},
		{"held up in user mode", 2 * MS, &user_frame, 3, 0, 2},
		{"outside an interrupt", 3 * MS + MS / 2, nullptr, 0, 0, 0},
	};
	for (const auto &r : rows) {
		SetUp();
		// Normally set when a tick device is registered; this case has none and calls the timer's
		// handler itself.
		tick_period_ns = MS;
		struct tick_sched_state *ts = tick_get_tick_sched(0);
		ts->sched_timer.expires = fake_now;
		fake_now += r.late;
		tick_irq_regs = r.regs;
		charged_user = charged_system = 0;
		EXPECT_EQ(tick_sched_timer(&ts->sched_timer), HRTIMER_RESTART) << r.what;
		tick_irq_regs = nullptr;
		EXPECT_EQ(charged_user, r.user) << r.what;
		EXPECT_EQ(charged_system, r.system) << r.what;
		EXPECT_EQ(ts->missed_periods, r.missed) << r.what;
		// Holds for the row without a frame too: the timer still has to move on even when nothing
		// is charged.
		EXPECT_GT(ts->sched_timer.expires, fake_now) << r.what;
		EXPECT_LE(ts->sched_timer.expires, fake_now + MS) << r.what << ": on the period grid, past now";
	}
}

} // namespace
