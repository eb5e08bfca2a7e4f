// Socket-option ranges and loggers: overlaps, look-ups, the handlers each
// form calls, module pins, and the prefix a logger gets.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/netfilter.h>
#include <string>
#include "netfilter_fakes.h"

namespace {

// The handlers never look at the buffer.
constexpr user_inout<char> no_buffer(nullptr);

// Both SockoptRanges handlers and tests share this string. A handler appends one entry per run, so
// the text also shows the order of the calls and whether a handler ran twice.
std::string calls; // which handler ran, with its option and length

// The handlers return 11, 12 and 13, so a test can tell from the result alone which of them ran
// and that its value came back unchanged.
int set_fn(struct sock *, int optval, user_in<char>, int len)
{
	calls += "set " + std::to_string(optval) + " " + std::to_string(len) + ";";
	return 11;
}
int compat_set_fn(struct sock *, int optval, user_in<char>, int len)
{
	calls += "compat_set " + std::to_string(optval) + " " + std::to_string(len) + ";";
	return 12;
}
int get_fn(struct sock *, int optval, user_inout<char>, int *len)
{
	// The incoming length is recorded before it is overwritten, so a test sees both what the
	// caller passed in and the 3 that the handler passes out.
	calls += "get " + std::to_string(optval) + " " + std::to_string(*len) + ";";
	*len = 3;
	return 13;
}

// Builds a record whose set and get intervals are given separately, each with an exclusive upper
// end: 64 and 68 cover options 64 to 67. The fields not named here, such as owner and compat_get,
// start out as null.
struct netfilter_sockopt range(int family, int set_min, int set_max, int get_min, int get_max)
{
	return {.family = family, .set_min = set_min, .set_max = set_max, .set = set_fn, .compat_set = nullptr,
		.get_min = get_min, .get_max = get_max, .get = get_fn};
}

class SockoptRanges : public ::testing::Test {
protected:
	// This resets the recorder and the fakes but not the registry itself, so each test has to
	// unregister its own records before it ends.
	void SetUp() override { calls.clear(), fake_module_refs = fake_interrupted = 0, fake_going_module = nullptr; }
};

TEST_F(SockoptRanges, OverlapsAreRefusedAdjacentRangesAreNot)
{
	// The first two records touch at 68 without sharing an option. Of the two clashing ones,
	// clash_set overlaps only in its set interval and clash_get only in its get interval, which
	// shows that either overlap is enough for -EBUSY. The family 10 record repeats the first one's
	// numbers and is still accepted.
	struct netfilter_sockopt first = range(2, 64, 68, 64, 68);
	struct netfilter_sockopt next = range(2, 68, 70, 68, 70);
	struct netfilter_sockopt clash_set = range(2, 67, 69, 80, 81);
	struct netfilter_sockopt clash_get = range(2, 90, 91, 67, 69);
	struct netfilter_sockopt other_family = range(10, 64, 68, 64, 68);
	ASSERT_EQ(nf_register_sockopt(&first), 0);
	EXPECT_EQ(nf_register_sockopt(&next), 0);
	EXPECT_EQ(nf_register_sockopt(&clash_set), -EBUSY);
	EXPECT_EQ(nf_register_sockopt(&clash_get), -EBUSY);
	EXPECT_EQ(nf_register_sockopt(&other_family), 0);
	// With the flag set, both registration and look-up give -EINTR. Option 64 is registered at
	// this point, so the error comes from the interruption and not from a missing range.
	fake_interrupted = 1;
	struct netfilter_sockopt late = range(2, 100, 101, 100, 101);
	EXPECT_EQ(nf_register_sockopt(&late), -EINTR);
	EXPECT_EQ(nf_setsockopt(nullptr, 2, 64, no_buffer, 4), -EINTR);
	fake_interrupted = 0;
	EXPECT_EQ(nf_setsockopt(nullptr, 2, 100, no_buffer, 4), -ENOPROTOOPT); // the interrupted one is absent

	// The rows probe both sides of each boundary: 63 is just below the first range, 67 its last
	// option, 68 the start of the next range and 70 that range's exclusive end. Family 3 has no
	// records at all.
	const struct {
		int family, optval;
		bool get;
		int result;
		const char *ran;
	} rows[] = {
		{2, 64, false, 11, "set 64 4;"},
		{2, 67, true, 13, "get 67 4;"},
		{2, 68, false, 11, "set 68 4;"}, // the second range's, not the first's
		{2, 69, true, 13, "get 69 4;"},
		{2, 70, false, -ENOPROTOOPT, ""},
		{2, 63, true, -ENOPROTOOPT, ""},
		{10, 65, false, 11, "set 65 4;"},
		{3, 65, false, -ENOPROTOOPT, ""},
	};
	for (const auto &r : rows) {
		calls.clear();
		// The length is set afresh for each row because a successful get changes it to 3.
		int len = 4;
		int ret = r.get ? nf_getsockopt(nullptr, r.family, r.optval, no_buffer, &len)
				: nf_setsockopt(nullptr, r.family, r.optval, no_buffer, len);
		// A handler's positive result has to arrive unchanged, while a miss gives -ENOPROTOOPT and
		// must leave the call record empty.
		EXPECT_EQ(ret, r.result) << r.family << "/" << r.optval;
		EXPECT_EQ(calls, r.ran) << r.family << "/" << r.optval;
		if (r.get && ret >= 0) {
			EXPECT_EQ(len, 3); // the handler's length reaches the caller
		}
		// The count is back at zero after each row, so a module reference taken for a call does
		// not outlive it, whether the option was found or not.
		EXPECT_EQ(fake_module_refs, 0);
	}
	// Removing the first range frees 64 to 67 only. The record for 68 and 69 stays registered
	// until the end of the test.
	nf_unregister_sockopt(&first);
	EXPECT_EQ(nf_setsockopt(nullptr, 2, 64, no_buffer, 4), -ENOPROTOOPT);
	struct netfilter_sockopt again = range(2, 64, 68, 64, 68);
	EXPECT_EQ(nf_register_sockopt(&again), 0); // room again once unregistered
	nf_unregister_sockopt(&again);
	nf_unregister_sockopt(&next);
	nf_unregister_sockopt(&other_family);
}

TEST_F(SockoptRanges, OptionAtTheExclusiveEndIsNotClaimed)
{
	// With no neighbouring range at 68, an option there that was wrongly accepted would reach a
	// handler and return 11 or 13.
	struct netfilter_sockopt r = range(2, 64, 68, 64, 68);
	ASSERT_EQ(nf_register_sockopt(&r), 0);
	int len = 8;
	EXPECT_EQ(nf_setsockopt(nullptr, 2, 68, no_buffer, 8), -ENOPROTOOPT);
	EXPECT_EQ(nf_getsockopt(nullptr, 2, 68, no_buffer, &len), -ENOPROTOOPT);
	// A failed get leaves the caller's length at 8.
	EXPECT_EQ(len, 8);
	nf_unregister_sockopt(&r);
}

TEST_F(SockoptRanges, CompatFormsPreferTheirOwnHandlers)
{
	struct netfilter_sockopt r = range(2, 64, 68, 64, 68);
	// Only the set side gets a compat handler, so one record covers both the preferred handler and
	// the fallback.
	r.compat_set = compat_set_fn;
	ASSERT_EQ(nf_register_sockopt(&r), 0);
	int len = 5;
	EXPECT_EQ(compat_nf_setsockopt(nullptr, 2, 65, no_buffer, 9), 12);
	EXPECT_EQ(compat_nf_getsockopt(nullptr, 2, 65, no_buffer, &len), 13); // no compat_get: the ordinary one
	// The order and the lengths 9 and 5 show that each form ran one handler, with its own
	// arguments.
	EXPECT_EQ(calls, "compat_set 65 9;get 65 5;");
	nf_unregister_sockopt(&r);
}

TEST_F(SockoptRanges, LeavingModuleEndsTheLookup)
{
	// A made-up address is enough here, because the test only needs the record's owner and
	// fake_going_module to be the same pointer.
	static struct module *leaving = (struct module *)0x2000;
	// Option 81 lies in the older range alone, so the failure below is caused by the newer
	// record's module and not by a range that fails to match.
	struct netfilter_sockopt older = range(2, 80, 90, 80, 90);
	struct netfilter_sockopt newer = range(2, 64, 68, 64, 68);
	newer.owner = leaving;
	ASSERT_EQ(nf_register_sockopt(&older), 0);
	ASSERT_EQ(nf_register_sockopt(&newer), 0);
	fake_going_module = leaving;
	// The newer record comes first and its module is leaving: the walk ends there.
	EXPECT_EQ(nf_setsockopt(nullptr, 2, 81, no_buffer, 4), -ENOPROTOOPT);
	EXPECT_EQ(calls, "");
	fake_going_module = nullptr;
	// The same call succeeds once the module is no longer leaving, so the failed look-up changed
	// neither registration.
	EXPECT_EQ(nf_setsockopt(nullptr, 2, 81, no_buffer, 4), 11);
	EXPECT_EQ(fake_module_refs, 0);
	nf_unregister_sockopt(&newer);
	nf_unregister_sockopt(&older);
}

// Holds the last logged line as family/hook:prefix. log_fn assigns to it instead of appending, so
// a test that expects silence has to clear it first.
std::string logged;
void log_fn(u8 family, unsigned int hooknum, const struct skbuff *, const struct netdevice *,
	    const struct netdevice *, const void *, const char *prefix)
{
	logged = std::to_string(family) + "/" + std::to_string(hooknum) + ":" + prefix;
}
// Both loggers share log_fn, so the registry tells them apart by record and not by handler.
const struct netfilter_logger logger = {.log_fn = log_fn, .name = "fake"};
const struct netfilter_logger other_logger = {.log_fn = log_fn, .name = "other"};

TEST(NetfilterLog, RegistryErrors)
{
	// 35 and -1 lie outside the accepted families at either end.
	EXPECT_EQ(nf_log_register(35, &logger), -EINVAL);
	EXPECT_EQ(nf_log_register(-1, &logger), -EINVAL);
	EXPECT_EQ(nf_log_register(2, &logger), 0);
	// Registering the same logger twice for a family gives -EEXIST, while a different logger in an
	// occupied family gives -EBUSY.
	EXPECT_EQ(nf_log_register(2, &logger), -EEXIST);
	EXPECT_EQ(nf_log_register(2, &other_logger), -EBUSY);
	EXPECT_EQ(nf_log_register(10, &logger), 0);
	nf_log_unregister(&logger); // from every family
	// Both families take the other logger now, which proves that the single unregister call above
	// emptied both slots.
	EXPECT_EQ(nf_log_register(2, &other_logger), 0);
	EXPECT_EQ(nf_log_register(10, &other_logger), 0);
	// This frees family 2 alone: the packet for family 2 below leaves the string empty, and the
	// one for family 10 is still logged.
	nf_log_unregister_pf(2);
	nf_log_unregister_pf(35); // ignored
	logged.clear();
	nf_log_packet(2, 0, nullptr, nullptr, nullptr, nullptr, "x");
	EXPECT_EQ(logged, "");
	// The prefix is a format string, expanded before the logger sees it: "x%d" with 1 arrives as
	// "x1".
	nf_log_packet(10, 3, nullptr, nullptr, nullptr, nullptr, "x%d", 1);
	EXPECT_EQ(logged, "10/3:x1");
	nf_log_unregister(&other_logger);
}

TEST(NetfilterLog, LongPrefixIsCutTo127)
{
	ASSERT_EQ(nf_log_register(2, &logger), 0);
	// 200 characters go in and 127 come out. The text passes through "%s", so the cut applies to
	// the expanded prefix and not to the format.
	std::string long_text(200, 'p');
	nf_log_packet(2, 1, nullptr, nullptr, nullptr, nullptr, "%s", long_text.c_str());
	EXPECT_EQ(logged, "2/1:" + std::string(127, 'p'));
	nf_log_unregister_pf(2);
}

} // namespace
