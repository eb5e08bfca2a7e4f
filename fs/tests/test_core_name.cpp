// Core file names from their patterns: the % codes, the 128-character
// cut and the pid and gzip suffixes.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <quarn/argv_split.h>
#include <quarn/coredump.h>

// The number formatter links symbol printing, which these tests never use.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = '\0';
	return 0;
}

TEST(core_name, patterns_expand_and_suffixes_fit)
{
	struct core_name_info info = {};
	info.pid = 42;
	info.uid = 1000;
	info.gid = 100;
	info.signr = 11;
	info.seconds = 1700000000;
	info.hostname = "box";
	info.comm = "crash";
	info.limit = 4096;
	const std::string long_name(128, 'x');
	const struct {
		const char *pattern;
		int uses_pid, gzip;
		bool threads;
		const char *want;
		bool pipe;
	} cases[] = {
	    {"core", 0, 1, false, "core.gz", false},
	    {"core", 0, 0, false, "core", false},
	    {"core", 1, 1, false, "core.42.gz", false},
	    {"core", 0, 1, true, "core.42.gz", false}, // other threads stopped
	    {"core.%p", 1, 1, true, "core.42.gz", false}, // the pattern has the pid
	    {"%e-%u-%g-%s-%t-%h-%c-%%", 0, 0, false, "crash-1000-100-11-1700000000-box-4096-%", false},
	    {"a%zb", 0, 0, false, "ab", false}, // unknown code dropped
	    {"core%", 1, 1, false, "core", false}, // a trailing % ends it, no suffix
	    {"|/bin/keep %e", 0, 1, false, "|/bin/keep crash.gz", true},
	    {"|/bin/keep %p", 1, 0, false, "|/bin/keep 42", true},
	};
	for (const auto &c : cases) {
		char out[CORENAME_MAX_SIZE + 1];
		info.other_threads = c.threads;
		EXPECT_EQ(core_name_format(out, c.pattern, &info, c.uses_pid, c.gzip), c.pipe) << c.pattern;
		EXPECT_STREQ(out, c.want) << c.pattern;
	}
	// A full name takes neither suffix; an expansion that does not fit ends it.
	char out[CORENAME_MAX_SIZE + 1];
	core_name_format(out, long_name.c_str(), &info, 1, 1);
	EXPECT_EQ(std::string(out), long_name);
	const std::string near = std::string(127, 'y') + "%p";
	core_name_format(out, near.c_str(), &info, 0, 1);
	EXPECT_EQ(std::string(out), std::string(127, 'y'));
	const std::string room = std::string(125, 'z');
	core_name_format(out, room.c_str(), &info, 0, 1);
	EXPECT_EQ(std::string(out), room + ".gz");
}

// A pipe pattern is split before its codes expand: a command name with
// spaces stays one argument, and gzip's suffix ends the last one.
TEST(core_name, pipe_words_split_before_expansion)
{
	struct core_name_info info = {};
	info.pid = 7;
	info.hostname = "box";
	info.comm = "a b --evil";
	const struct {
		const char *pattern;
		int gzip;
		std::vector<std::string> want;
	} cases[] = {
	    {"|/bin/keep %e %p", 1, {"/bin/keep", "a b --evil", "7.gz"}},
	    {"|/bin/keep  %h", 0, {"/bin/keep", "box"}},
	    {"|/bin/keep", 1, {"/bin/keep.gz"}},
	    {"|   ", 1, {}},
	};
	for (const auto &c : cases) {
		int argc = -1;
		char **argv = core_pipe_argv(c.pattern, &info, c.gzip, &argc);
		ASSERT_NE(argv, nullptr) << c.pattern;
		std::vector<std::string> got;
		for (int i = 0; i < argc; i++)
			got.emplace_back(argv[i]);
		EXPECT_EQ(argv[argc], nullptr) << c.pattern;
		EXPECT_EQ(got, c.want) << c.pattern;
		argv_free(argv);
	}
}
