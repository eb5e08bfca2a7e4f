// The hook walk over fake hooks: order, thresholds, verdicts, the queue
// path and nf_reinject, with the handler and family services faked.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "host_shims.h"
#include "netfilter_fakes.h"

namespace {

// Runs nf_hook_slow and nf_reinject over hooks that answer from a script, and checks which hooks
// ran, what became of the packet and whether references were given back. add registers a hook on
// the list that walk uses, family 2 and hook 1; the hook function finds its script through the
// global hooks and appends its id to trace. A queue verdict goes to out_fn, which records the
// entry for the test to pass to nf_reinject. TearDown unregisters everything and checks for leaks,
// also between the rows of a looping test.
constexpr int INT_LOWEST = -2147483647 - 1;

std::string trace; // ids of the hooks that ran, in order
int okfn_runs;

// A hook that answers from a script, the last answer repeating.
struct scripted_hook {
	struct netfilter_hook reg = {};
	char id;
	// Must hold at least one answer: hook_fn reads the last one again when the script has run out.
	std::vector<unsigned int> answers;
	size_t calls = 0;
};
std::vector<scripted_hook *> hooks;

// The arguments don't tell a hook function which record it was called for, so each id has its own
// function, and Id picks the script. Without a script the packet is dropped.
template <char Id> unsigned int hook_fn(unsigned int, struct skbuff *, const struct netdevice *,
					 const struct netdevice *, nf_okfn_t)
{
	for (auto *h : hooks)
		if (h->id == Id) {
			trace += Id;
			size_t i = h->calls < h->answers.size() ? h->calls : h->answers.size() - 1;
			h->calls++;
			return h->answers[i];
		}
	return NF_DROP;
}

using hook_fn_t = unsigned int (*)(unsigned int, struct skbuff *, const struct netdevice *,
				   const struct netdevice *, nf_okfn_t);
hook_fn_t fn_for(char id)
{
	switch (id) {
	case 'a': return hook_fn<'a'>;
	case 'b': return hook_fn<'b'>;
	case 'c': return hook_fn<'c'>;
	default: return hook_fn<'d'>;
	}
}

int okfn(struct skbuff *) { return ++okfn_runs; }

// The queue handler and family services.
std::vector<unsigned int> queued_numbers;
struct netfilter_queue_entry *last_entry;
std::vector<struct netfilter_queue_entry *> queued_entries;
int handler_answer;
int restore_answer;
int out_fn(struct netfilter_queue_entry *entry, unsigned int queuenum)
{
	queued_numbers.push_back(queuenum);
	queued_entries.push_back(entry);
	// The entry stays with the handler only if the answer is no error; after a refusal it is freed
	// and last_entry must not be used.
	last_entry = entry;
	return handler_answer;
}
const struct netfilter_queue_handler handler = {.out_fn = out_fn, .name = "fake"};
const struct netfilter_queue_handler other_handler = {.out_fn = out_fn, .name = "other"};
void save_key(const struct skbuff *, struct netfilter_queue_entry *entry)
{
	memset(nf_queue_entry_route_key(entry), 0x5a, 8);
}
int restore_route(struct skbuff *, const struct netfilter_queue_entry *) { return restore_answer; }
struct netfilter_family_info inet_services = {.family = 2, .save_route_key = save_key,
					      .restore_route = restore_route, .route_key_len = 8};

class HookWalk : public ::testing::Test {
protected:
	std::vector<scripted_hook *> mine;
	fake_skb pkt;
	struct netdevice dev = {};

	void SetUp() override
	{
		trace.clear();
		okfn_runs = fake_freed_skbs = fake_module_refs = fake_interrupted = 0;
		fake_going_module = nullptr;
		queued_numbers.clear();
		queued_entries.clear();
		last_entry = nullptr;
		handler_answer = restore_answer = 0;
	}
	void TearDown() override
	{
		// A hook is unregistered before its record is freed, as a registered record must stay
		// valid. mine keeps the old pointers, so a test that calls TearDown itself has to clear
		// mine, or the final TearDown would free the hooks twice.
		for (auto *h : mine) {
			nf_unregister_hook(&h->reg);
			delete h;
		}
		hooks.clear();
		nf_unregister_queue_handlers(&handler);
		nf_unregister_afinfo(&inet_services);
		// Nothing may be held at the end: no module references, no allocations and no registered
		// hooks.
		EXPECT_EQ(fake_module_refs, 0);
		EXPECT_EQ(host_kmalloc_live, 0);
		EXPECT_TRUE(list_empty(&nf_hooks[2][1]));
	}
	scripted_hook *add(char id, int priority, std::vector<unsigned int> answers, struct module *owner = nullptr)
	{
		auto *h = new scripted_hook;
		h->id = id;
		h->answers = answers;
		h->reg.hook = fn_for(id);
		h->reg.owner = owner;
		h->reg.family = 2;
		h->reg.hook_number = 1;
		h->reg.priority = priority;
		hooks.push_back(h);
		EXPECT_EQ(nf_register_hook(&h->reg), 0);
		mine.push_back(h);
		return h;
	}
	// The default threshold is the lowest int, which no priority can be under, so it skips no
	// hook. There is no output device, hence a queued packet holds just one device reference.
	int walk(int thresh = INT_LOWEST) { return nf_hook_slow(2, 1, &pkt.skb, &dev, nullptr, okfn, thresh); }
	void queue_ready()
	{
		ASSERT_EQ(nf_register_queue_handler(2, &handler), 0);
		ASSERT_EQ(nf_register_afinfo(&inet_services), 0);
	}
};

TEST_F(HookWalk, EqualPrioritiesKeepRegistrationOrderAndLowerRunsFirst)
{
	add('a', 0, {NF_ACCEPT});
	add('b', 0, {NF_ACCEPT});
	add('c', -5, {NF_ACCEPT});
	add('d', 7, {NF_ACCEPT});
	// A result of 1 leaves okfn to the caller; nf_hook_slow doesn't run it.
	EXPECT_EQ(walk(), 1);
	EXPECT_EQ(trace, "cabd");
}

TEST_F(HookWalk, ThresholdSkipsLowerPriorities)
{
	add('a', -10, {NF_ACCEPT});
	add('b', 0, {NF_ACCEPT});
	add('c', 10, {NF_ACCEPT});
	// A hook runs when its priority is not below the threshold: at -10 hook a still runs, at -9 it
	// is skipped.
	const struct {
		int thresh;
		const char *ran;
	} rows[] = {{INT_LOWEST, "abc"}, {-10, "abc"}, {-9, "bc"}, {0, "bc"}, {10, "c"}, {11, ""}};
	for (const auto &r : rows) {
		trace.clear();
		EXPECT_EQ(walk(r.thresh), 1) << "threshold " << r.thresh;
		EXPECT_EQ(trace, r.ran) << "threshold " << r.thresh;
	}
}

TEST_F(HookWalk, VerdictsDecideTheResult)
{
	const struct {
		const char *name;
		std::vector<unsigned int> first;
		int result;
		const char *ran;
		int freed;
	} rows[] = {
		{"accept runs the next hook", {NF_ACCEPT}, 1, "ab", 0},
		{"repeat runs the same hook again", {NF_REPEAT, NF_REPEAT, NF_ACCEPT}, 1, "aaab", 0},
		{"stop skips the later hooks", {NF_STOP}, 1, "a", 0},
		{"drop frees the packet", {NF_DROP}, -1, "a", 1},
		{"stolen leaves the packet alone", {NF_STOLEN}, 0, "a", 0},
		{"queue without a handler frees", {NF_QUEUE}, 0, "a", 1},
		{"an unknown code takes the packet", {9}, 0, "a", 0},
	};
	for (const auto &r : rows) {
		auto *a = add('a', 0, r.first);
		add('b', 1, {NF_ACCEPT});
		trace.clear();
		fake_freed_skbs = 0;
		EXPECT_EQ(walk(), r.result) << r.name;
		EXPECT_EQ(trace, r.ran) << r.name;
		EXPECT_EQ(fake_freed_skbs, r.freed) << r.name;
		EXPECT_EQ(okfn_runs, 0) << r.name;
		(void)a;
		// Each row needs an empty hook list. SetUp isn't called here, so the trace and the count
		// of freed packets are reset above.
		TearDown();
		mine.clear();
	}
}

TEST_F(HookWalk, QueueVerdictCarriesTheQueueNumber)
{
	queue_ready();
	// The low 16 bits of 0x50003 are the verdict, 3 for NF_QUEUE, and the high 16 bits the queue
	// number, 5.
	auto *a = add('a', 0, {0x50003, NF_ACCEPT});
	add('b', 1, {NF_ACCEPT});
	int refs_before = atomic_read(&dev.refcnt);
	EXPECT_EQ(walk(), 0);
	ASSERT_EQ(queued_numbers, std::vector<unsigned int>{5});
	ASSERT_NE(last_entry, nullptr);
	EXPECT_EQ(last_entry->hook_record, &a->reg);
	EXPECT_EQ(last_entry->skb, &pkt.skb);
	EXPECT_EQ(last_entry->family, 2);
	EXPECT_EQ(last_entry->hook_number, 1);
	EXPECT_EQ(last_entry->id, 0u);
	EXPECT_EQ(((unsigned char *)nf_queue_entry_route_key(last_entry))[7], 0x5a);
	EXPECT_EQ(atomic_read(&dev.refcnt), refs_before + 1);
	EXPECT_EQ(fake_module_refs, 1);
	EXPECT_EQ(trace, "a");

	// Accepted back, the walk resumes after the queueing hook.
	nf_reinject(last_entry, NF_ACCEPT);
	EXPECT_EQ(trace, "ab");
	// The caller of the walk got 0 and is done with the packet, so nf_reinject has to run okfn
	// itself.
	EXPECT_EQ(okfn_runs, 1);
	EXPECT_EQ(atomic_read(&dev.refcnt), refs_before);
	EXPECT_EQ(fake_freed_skbs, 0);
}

TEST_F(HookWalk, ReinjectVerdicts)
{
	// ran_after covers only the hooks run by the reinjection. With NF_REPEAT hook a runs a second
	// time and gives its second answer, NF_ACCEPT, hence "ab". A failing restore_route turns even
	// NF_ACCEPT into a drop.
	const struct {
		const char *name;
		unsigned int verdict;
		int restore;
		const char *ran_after;
		int okfn, freed;
	} rows[] = {
		{"repeat runs the queueing hook again", NF_REPEAT, 0, "ab", 1, 0},
		{"stop runs the continuation at once", NF_STOP, 0, "", 1, 0},
		{"stolen leaves the packet", NF_STOLEN, 0, "", 0, 0},
		{"drop frees", NF_DROP, 0, "", 0, 1},
		{"an unknown code frees", 7, 0, "", 0, 1},
		{"a failed re-route drops", NF_ACCEPT, -113, "", 0, 1},
	};
	for (const auto &r : rows) {
		queue_ready();
		add('a', 0, {NF_QUEUE, NF_ACCEPT});
		add('b', 1, {NF_ACCEPT});
		EXPECT_EQ(walk(), 0) << r.name;
		ASSERT_NE(last_entry, nullptr) << r.name;
		trace.clear();
		restore_answer = r.restore;
		nf_reinject(last_entry, r.verdict);
		EXPECT_EQ(trace, r.ran_after) << r.name;
		EXPECT_EQ(okfn_runs, r.okfn) << r.name;
		EXPECT_EQ(fake_freed_skbs, r.freed) << r.name;
		TearDown();
		mine.clear();
		// Puts the counters and restore_answer back to zero for the next row; queue_ready then
		// registers again what TearDown removed.
		SetUp();
	}
}

// A hook unregistered (and its record freed) while its packets are with
// the handler: they come back to no walk and are dropped, and the hook's
// module and the devices are let go of once.
TEST_F(HookWalk, PacketsOfAnUnregisteredHookAreDroppedWhenReinjected)
{
	const unsigned int verdicts[] = {NF_ACCEPT, NF_REPEAT, NF_STOP};
	for (unsigned int verdict : verdicts) {
		queue_ready();
		static int owner_storage;
		auto *a = add('a', 0, {NF_QUEUE}, (struct module *)&owner_storage);
		add('b', 1, {NF_ACCEPT});
		int refs_before = atomic_read(&dev.refcnt);
		EXPECT_EQ(walk(), 0);
		ASSERT_NE(last_entry, nullptr);
		EXPECT_EQ(fake_module_refs, 1);
		nf_unregister_hook(&a->reg);
		// Unregistering gives up the module reference taken for the queued packet, although the
		// packet is still with the handler.
		EXPECT_EQ(fake_module_refs, 0) << verdict;
		// Taken out of both lists before it is freed, or TearDown would unregister and free it
		// again.
		std::erase(mine, a);
		std::erase(hooks, a);
		delete a;
		trace.clear();
		// The hook's record is gone by now, so nf_reinject must decide without reading it.
		nf_reinject(last_entry, verdict);
		EXPECT_EQ(trace, "") << verdict;
		EXPECT_EQ(okfn_runs, 0) << verdict;
		EXPECT_EQ(fake_freed_skbs, 1) << verdict;
		EXPECT_EQ(fake_module_refs, 0) << verdict;
		EXPECT_EQ(atomic_read(&dev.refcnt), refs_before) << verdict;
		TearDown();
		mine.clear();
		SetUp();
	}
}

TEST_F(HookWalk, HandlerRefusalFreesPacketAndEntry)
{
	queue_ready();
	handler_answer = -ENOSPC;
	add('a', 0, {NF_QUEUE});
	int refs_before = atomic_read(&dev.refcnt);
	EXPECT_EQ(walk(), 0);
	EXPECT_EQ(fake_freed_skbs, 1);
	EXPECT_EQ(atomic_read(&dev.refcnt), refs_before);
}

TEST_F(HookWalk, QueueWithoutFamilyServicesFrees)
{
	ASSERT_EQ(nf_register_queue_handler(2, &handler), 0);
	add('a', 0, {NF_QUEUE});
	EXPECT_EQ(walk(), 0);
	EXPECT_EQ(fake_freed_skbs, 1);
	EXPECT_TRUE(queued_numbers.empty());
}

TEST_F(HookWalk, LeavingModuleIsNotQueuedAndTheWalkGoesOn)
{
	queue_ready();
	static struct module *leaving = (struct module *)0x1000;
	// The pointer is only compared, by the fake try_module_get that refuses it. The walk then
	// treats the queue verdict like an accept and goes on to hook b.
	fake_going_module = leaving;
	add('a', 0, {NF_QUEUE}, leaving);
	add('b', 1, {NF_ACCEPT});
	EXPECT_EQ(walk(), 1);
	EXPECT_EQ(trace, "ab");
	EXPECT_TRUE(queued_numbers.empty());
	EXPECT_EQ(fake_freed_skbs, 0);
}

TEST_F(HookWalk, LargeSendPacketThatCannotBeCutAtAQueueVerdictIsFreed)
{
	queue_ready();
	// A segment size marks the packet as a large send. fake_segments is an error pointer by
	// default, so the cutting fails and the packet is freed instead of queued whole.
	skb_info(&pkt.skb)->seg_size = 1460;
	add('a', 0, {NF_QUEUE});
	EXPECT_EQ(walk(), 0);
	EXPECT_EQ(fake_freed_skbs, 1);
	EXPECT_TRUE(queued_numbers.empty());
}

TEST_F(HookWalk, LargeSendPacketIsQueuedAsItsSegments)
{
	queue_ready();
	fake_skb first, second;
	first.skb.next = &second.skb;
	fake_segments = &first.skb;
	skb_info(&pkt.skb)->seg_size = 1460;
	add('a', 0, {NF_QUEUE | (7u << 16)});
	EXPECT_EQ(walk(), 0);
	// SetUp doesn't reset this global, so the default is put back here for the tests that follow.
	fake_segments = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
	EXPECT_EQ(fake_segment_features, 0);
	EXPECT_EQ(pkt.skb.protocol, 0x0008); // 0x0800 in network order
	EXPECT_EQ(fake_freed_skbs, 1);       // the unsegmented packet
	EXPECT_EQ(queued_numbers, (std::vector<unsigned int>{7, 7}));
	EXPECT_EQ(first.skb.next, nullptr);
	ASSERT_EQ(queued_entries.size(), 2u);
	EXPECT_EQ(queued_entries[0]->skb, &first.skb);
	EXPECT_EQ(queued_entries[1]->skb, &second.skb);
	// NF_STOLEN releases the entries and their references without touching the segments, which
	// live on the stack.
	for (auto *e : queued_entries)
		nf_reinject(e, NF_STOLEN);
}

TEST_F(HookWalk, RegistrationErrors)
{
	struct netfilter_hook bad = {.hook = fn_for('a'), .family = 35, .hook_number = 0};
	EXPECT_EQ(nf_register_hook(&bad), -EINVAL);
	bad.family = 2;
	bad.hook_number = 8;
	EXPECT_EQ(nf_register_hook(&bad), -EINVAL);
	bad.hook_number = 1;
	fake_interrupted = 1;
	EXPECT_EQ(nf_register_hook(&bad), -EINTR);
	fake_interrupted = 0;
	EXPECT_TRUE(list_empty(&nf_hooks[2][1]));

	// An array registers whole or not at all.
	struct netfilter_hook pair[2] = {{.hook = fn_for('a'), .family = 2, .hook_number = 1},
					 {.hook = fn_for('b'), .family = 40, .hook_number = 1}};
	EXPECT_EQ(nf_register_hooks(pair, 2), -EINVAL);
	EXPECT_TRUE(list_empty(&nf_hooks[2][1]));
}

TEST_F(HookWalk, QueueHandlerRegistry)
{
	EXPECT_EQ(nf_register_queue_handler(35, &handler), -EINVAL);
	EXPECT_EQ(nf_register_queue_handler(2, &handler), 0);
	// A family holds one handler: the same one again gives -EEXIST, another gives -EBUSY, and only
	// the one in place can be unregistered.
	EXPECT_EQ(nf_register_queue_handler(2, &handler), -EEXIST);
	EXPECT_EQ(nf_register_queue_handler(2, &other_handler), -EBUSY);
	EXPECT_EQ(nf_unregister_queue_handler(2, &other_handler), -EINVAL);
	EXPECT_EQ(nf_unregister_queue_handler(35, &handler), -EINVAL);
	EXPECT_EQ(nf_unregister_queue_handler(2, &handler), 0);
	EXPECT_EQ(nf_register_queue_handler(2, &other_handler), 0);
	nf_unregister_queue_handlers(&other_handler);
	EXPECT_EQ(nf_register_queue_handler(2, &handler), 0);
}

struct skbuff *attached_to, *attached_from;
void attach(struct skbuff *nskb, struct skbuff *skb) { attached_to = nskb, attached_from = skb; }
struct nf_conn *destroyed;
void destroy(struct nf_conn *ct) { destroyed = ct; }

TEST(ConnectionHooks, AttachOnlyWithAConnectionAndATracker)
{
	fake_skb trigger, fresh;
	nf_ct_attach(&fresh.skb, &trigger.skb); // no tracker, no connection: nothing
	ip_ct_attach = attach;
	nf_ct_attach(&fresh.skb, &trigger.skb);
	EXPECT_EQ(attached_to, nullptr);
	trigger.skb.ct_entry = (struct nf_conn *)0x40;
	nf_ct_attach(&fresh.skb, &trigger.skb);
	EXPECT_EQ(attached_to, &fresh.skb);
	EXPECT_EQ(attached_from, &trigger.skb);
	ip_ct_attach = nullptr;
	attached_to = nullptr;
	nf_ct_attach(&fresh.skb, &trigger.skb);
	EXPECT_EQ(attached_to, nullptr);

	nf_ct_destroy = destroy;
	nf_conntrack_destroy((struct nf_conn *)0x40);
	EXPECT_EQ(destroyed, (struct nf_conn *)0x40);
	nf_ct_destroy = nullptr;
}

TEST(SkbMakeWritable, PrivateLinearBytesOrAPull)
{
	// pulled is the delta of the pull, -1 for none. 24 paged bytes of 64 leave 40 linear, so
	// writing 64 needs a pull of 24. For clones, 0x10002 is two references with one payload-only,
	// which leaves the header private: headroom 16 + 40 = 56 fits its room of 64, while 16 + 60 =
	// 76 does not, and a pull of 0 makes the copy.
	const struct {
		const char *name;
		unsigned int len, paged, headroom, hdr_room;
		bool clone;
		int refs; // data_refs: low 16 all references, high 16 payload-only ones
		bool pull_fails;
		int result, pulled;
	} rows[] = {
		{"longer than the packet", 65, 0, 0, 0, false, 1, false, 0, -1},
		{"private and linear", 64, 0, 0, 0, false, 1, false, 1, -1},
		{"private, part paged", 64, 24, 0, 0, false, 1, false, 1, 24},
		{"clone with a private header inside its room", 40, 0, 16, 64, true, 0x10002, false, 1, -1},
		{"clone with a private header past its room", 60, 0, 16, 64, true, 0x10002, false, 1, 0},
		{"clone sharing the header copies it", 40, 0, 16, 64, true, 2, false, 1, 0},
		{"a failed pull", 64, 24, 0, 0, false, 1, true, 0, 24},
	};
	for (const auto &r : rows) {
		fake_skb pkt;
		pkt.skb.data = pkt.skb.head + r.headroom;
		pkt.skb.paged_len = r.paged;
		pkt.skb.hdr_room = (u16)r.hdr_room;
		pkt.skb.data_shared = r.clone;
		atomic_set(&skb_info(&pkt.skb)->data_refs, r.refs);
		fake_pulled = -1;
		fake_pull_fails = r.pull_fails;
		EXPECT_EQ(skb_make_writable(&pkt.skb, r.len), r.result) << r.name;
		EXPECT_EQ(fake_pulled, r.pulled) << r.name;
	}
	fake_pull_fails = false;
}

} // namespace
