// Kernel objects and hot-plug events on the host: names and paths, the
// key buffer's two limits, the event a set filters away, extra keys kept
// verbatim, the broadcast body and the one remove event of a last put.
#include <quarn/kobject.h>
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/kmod.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
std::vector<std::string> helper_env; // the environment of the last helper run
std::vector<std::string> helper_argv;
int helper_runs;
} // namespace

struct umh_request {
	int unused;
};
extern "C" struct umh_request *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp)
{
	helper_runs++;
	helper_env.clear();
	helper_argv.clear();
	for (int i = 0; argv[i]; i++)
		helper_argv.push_back(argv[i]);
	// Ends in null whatever the number of keys: the walk would run off otherwise.
	for (int i = 0; envp[i]; i++)
		helper_env.push_back(envp[i]);
	static struct umh_request info;
	return &info;
}
extern "C" int call_usermodehelper_exec(struct umh_request *info, enum umh_wait wait) { return 0; }
// The directory's rename installs the new name.
extern "C" int sysfs_dir_rename(struct kobject *kobj, const char *new_name)
{
	return kobject_set_name(kobj, "%s", new_name);
}

namespace {

int filter_answer = 1;
int set_filter(struct kset *, struct kobject *) { return filter_answer; }
const struct kset_uevent_ops filtering_ops = {.filter = set_filter};

int releases;
void count_release(struct kobject *) { releases++; }
struct ktype plain_type = {.release = count_release};

struct kobject_fixture : ::testing::Test {
	struct kset set = {};
	struct kobject obj = {};
	void SetUp() override
	{
		strcpy(uevent_helper, "/sbin/hotplug");
		helper_runs = 0;
		helper_env.clear();
		releases = 0;
		filter_answer = 1;
		ASSERT_EQ(kobject_set_name(&set.kobj, "%s", "bus"), 0);
		set.kobj.ktype = &plain_type;
		ASSERT_EQ(kset_register(&set), 0);
		kobject_init(&obj, &plain_type);
		obj.kset = &set;
		host_log.clear();
	}
	void TearDown() override
	{
		kobject_put(&obj);
		kset_unregister(&set);
	}
	std::string key(const char *prefix)
	{
		for (const std::string &k : helper_env)
			if (k.rfind(prefix, 0) == 0)
				return k;
		return "";
	}
};

TEST_F(kobject_fixture, name_slash_and_path)
{
	ASSERT_EQ(kobject_add(&obj, nullptr, "dev%d/%s", 3, "x"), 0);
	EXPECT_STREQ(kobject_name(&obj), "dev3!x");
	char *path = kobject_get_path(&obj, GFP_KERNEL);
	EXPECT_STREQ(path, "/bus/dev3!x") << "the set's object became the parent";
	kfree(path);
}

TEST(kobject, path_of_three_levels_and_empty_name_refused)
{
	struct kobject a = {}, b = {}, c = {}, empty = {};
	kobject_init(&a, &plain_type);
	kobject_init(&b, &plain_type);
	kobject_init(&c, &plain_type);
	ASSERT_EQ(kobject_add(&a, nullptr, "sys0"), 0);
	ASSERT_EQ(kobject_add(&b, &a, "bus1"), 0);
	ASSERT_EQ(kobject_add(&c, &b, "dev3"), 0);
	char *path = kobject_get_path(&c, GFP_KERNEL);
	EXPECT_STREQ(path, "/sys0/bus1/dev3");
	kfree(path);

	kobject_init(&empty, &plain_type);
	host_log.clear();
	EXPECT_EQ(kobject_add(&empty, &a, "%s", ""), -EINVAL);
	EXPECT_NE(host_log.find("attempted to be registered with empty name!"), std::string::npos) << host_log;
	EXPECT_EQ(atomic_read(&a.kref.refcount), 2) << "only b holds a";
	kobject_put(&empty);
	kobject_put(&c);
	kobject_put(&b);
	kobject_put(&a);
}

TEST(kobject, action_type_table)
{
	struct row {
		const char *text;
		size_t len;
		int want;
		int action;
	} rows[] = {
		{"change\n", 7, 0, KOBJ_CHANGE}, {"add", 3, 0, KOBJ_ADD},     {"offline", 8, 0, KOBJ_OFFLINE},
		{"chan", 4, -EINVAL, 0},         {"", 0, -EINVAL, 0},         {"\n", 1, -EINVAL, 0},
		{"changes", 7, -EINVAL, 0},      {"remove\n\n", 8, -EINVAL, 0},
	};
	for (const row &r : rows) {
		enum kobject_action a = KOBJ_MAX;
		EXPECT_EQ(kobject_action_type(r.text, r.len, &a), r.want) << r.text;
		if (!r.want) {
			EXPECT_EQ(a, r.action) << r.text;
		}
	}
}

TEST_F(kobject_fixture, keys_and_sequence_number)
{
	ASSERT_EQ(kobject_add(&obj, nullptr, "dev0"), 0);
	u64 before = uevent_seqnum;
	ASSERT_EQ(kobject_uevent(&obj, KOBJ_ADD), 0);
	EXPECT_EQ(uevent_seqnum, before + 1);
	ASSERT_EQ(helper_argv.size(), 2u);
	EXPECT_EQ(helper_argv[0], "/sbin/hotplug");
	EXPECT_EQ(helper_argv[1], "bus");
	std::vector<std::string> want = {"ACTION=add", "DEVPATH=/bus/dev0", "SUBSYSTEM=bus",
					 "SEQNUM=" + std::to_string(before + 1), "HOME=/",
					 "PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
	EXPECT_EQ(helper_env, want);
	EXPECT_TRUE(obj.state_add_uevent_sent);
}

TEST_F(kobject_fixture, filtered_event_sends_nothing)
{
	set.uevent_ops = &filtering_ops;
	filter_answer = 0;
	ASSERT_EQ(kobject_add(&obj, nullptr, "dev0"), 0);
	u64 before = uevent_seqnum;
	EXPECT_EQ(kobject_uevent(&obj, KOBJ_ADD), 0);
	EXPECT_EQ(helper_runs, 0);
	EXPECT_EQ(uevent_seqnum, before);
	EXPECT_FALSE(obj.state_add_uevent_sent);
}

TEST_F(kobject_fixture, empty_helper_path_runs_nothing)
{
	uevent_helper[0] = '\0';
	ASSERT_EQ(kobject_add(&obj, nullptr, "dev0"), 0);
	u64 before = uevent_seqnum;
	EXPECT_EQ(kobject_uevent(&obj, KOBJ_CHANGE), 0);
	EXPECT_EQ(helper_runs, 0);
	EXPECT_EQ(uevent_seqnum, before + 1);
}

TEST_F(kobject_fixture, format_characters_in_old_path_stay_verbatim)
{
	ASSERT_EQ(kobject_add(&obj, nullptr, "%s", "a%n%s"), 0);
	ASSERT_EQ(kobject_rename(&obj, "b"), 0);
	EXPECT_STREQ(kobject_name(&obj), "b");
	EXPECT_EQ(key("ACTION="), "ACTION=move");
	EXPECT_EQ(key("DEVPATH_OLD="), "DEVPATH_OLD=/bus/a%n%s");
	EXPECT_EQ(key("DEVPATH="), "DEVPATH=/bus/b");
}

TEST_F(kobject_fixture, rename_onto_a_member_of_the_set_is_refused)
{
	struct kobject other = {};
	kobject_init(&other, &plain_type);
	other.kset = &set;
	ASSERT_EQ(kobject_add(&other, nullptr, "taken"), 0);
	ASSERT_EQ(kobject_add(&obj, nullptr, "mine"), 0);
	host_log.clear();
	EXPECT_EQ(kobject_rename(&obj, "taken"), -EINVAL);
	EXPECT_NE(host_log.find("kobject 'mine' cannot be renamed to 'taken' as 'taken' is already in existence."),
		  std::string::npos)
		<< host_log;
	EXPECT_STREQ(kobject_name(&obj), "mine");
	EXPECT_EQ(atomic_read(&other.kref.refcount), 1) << "the look-up's reference was dropped";
	kobject_put(&other);
}

TEST(uevent_env, thirty_third_key_refused)
{
	auto *env = (struct uevent_env *)kzalloc(sizeof(struct uevent_env), GFP_KERNEL);
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0);
	host_log.clear();
	EXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
	EXPECT_NE(host_log.find("add_uevent_var: too many keys"), std::string::npos);
	EXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);
	EXPECT_EQ(env->envp[UEVENT_NUM_ENVP], nullptr);
	kfree(env);
}

TEST(uevent_env, exact_fill_refused_one_less_taken)
{
	struct row {
		size_t value_len; // "V=" plus this many bytes plus the NUL
		int want;
	} rows[] = {
		{UEVENT_BUFFER_SIZE - 3, -ENOMEM}, // fills all 2048 bytes
		{UEVENT_BUFFER_SIZE - 4, 0},
	};
	for (const row &r : rows) {
		auto *env = (struct uevent_env *)kzalloc(sizeof(struct uevent_env), GFP_KERNEL);
		std::string value(r.value_len, 'x');
		host_log.clear();
		EXPECT_EQ(add_uevent_var(env, "V=%s", value.c_str()), r.want) << r.value_len;
		if (r.want) {
			EXPECT_EQ(env->envp_idx, 0);
			EXPECT_EQ(env->buflen, 0);
			EXPECT_NE(host_log.find("add_uevent_var: buffer size too small"), std::string::npos);
		} else {
			EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE - 1);
		}
		kfree(env);
	}
}

TEST(uevent_env, message_body_bytes)
{
	auto *env = (struct uevent_env *)kzalloc(sizeof(struct uevent_env), GFP_KERNEL);
	ASSERT_EQ(add_uevent_var(env, "ACTION=%s", "add"), 0);
	ASSERT_EQ(add_uevent_var(env, "SEQNUM=%d", 7), 0);
	const char want[] = "add@/a/b\0ACTION=add\0SEQNUM=7";
	char buf[64];
	memset(buf, 0x5a, sizeof(buf));
	EXPECT_EQ(uevent_message_body(buf, 8, "add", "/a/b", env), sizeof(want)) << "too small: nothing written";
	EXPECT_EQ(buf[0], 0x5a);
	ASSERT_EQ(uevent_message_body(buf, sizeof(buf), "add", "/a/b", env), sizeof(want));
	EXPECT_EQ(std::string(buf, sizeof(want)), std::string(want, sizeof(want)));
	kfree(env);
}

TEST_F(kobject_fixture, last_put_sends_one_remove_event)
{
	ASSERT_EQ(kobject_add(&obj, nullptr, "dev0"), 0);
	ASSERT_EQ(kobject_uevent(&obj, KOBJ_ADD), 0);
	helper_runs = 0;
	kobject_get(&obj);
	kobject_put(&obj);
	EXPECT_EQ(helper_runs, 0);
	kobject_put(&obj);
	EXPECT_EQ(helper_runs, 1);
	EXPECT_EQ(key("ACTION="), "ACTION=remove");
	EXPECT_EQ(releases, 1);
	EXPECT_EQ(set.list.next, &set.list) << "left the set";
	// A fresh object for TearDown's put: this one is gone, name and all.
	obj = {};
	kobject_init(&obj, &plain_type);
}

} // namespace
