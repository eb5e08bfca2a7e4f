// The mount options of devpts: owner and mode of new nodes, and refusal
// of anything else with the options left as they were.
#include <gtest/gtest.h>
#include <quarn/devpts_fs.h>
#include <quarn/errno.h>
#include <string>
#include "host_shims.h"

namespace {

struct options_case {
	const char *text;
	int result;
	struct devpts_options opts; // when accepted
	const char *log;
};

const options_case cases[] = {
	{"", 0, {0, 0, 0, 0, 0600}, ""},
	{"mode=620,gid=5", 0, {0, 1, 0, 5, 0620}, ""},
	{"uid=1000,,mode=17777", 0, {1, 0, 1000, 0, 07777}, ""},
	{"foo=1", -EINVAL, {}, "<3>devpts: called with bogus options\n"},
	{"gid=x", -EINVAL, {}, "<3>devpts: called with bogus options\n"},
	{"mode=9", -EINVAL, {}, "<3>devpts: called with bogus options\n"},
};

TEST(devpts, mount_options)
{
	for (const options_case &c : cases) {
		std::string text = c.text;
		struct devpts_options before = {1, 1, 7, 7, 0123}, opts = before;
		host_log.clear();
		EXPECT_EQ(devpts_parse_options(text.data(), &opts), c.result) << c.text;
		const struct devpts_options &want = c.result ? before : c.opts;
		EXPECT_EQ(opts.uid_set, want.uid_set) << c.text;
		EXPECT_EQ(opts.gid_set, want.gid_set) << c.text;
		EXPECT_EQ(opts.uid, want.uid) << c.text;
		EXPECT_EQ(opts.gid, want.gid) << c.text;
		EXPECT_EQ(opts.mode, want.mode) << c.text;
		EXPECT_EQ(host_log, c.log) << c.text;
	}
}

} // namespace

// The log's symbol printing, which no option message uses.
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return 0; }
