// The module loader from inside: notifier events around a load, a failed
// init and a removal; references through __symbol_get; the module's text
// in symbol lookups while it is loaded and not after.
#include <quarn/ktest.h>
#include <asm/processor.h>
#include <quarn/module.h>
#include <quarn/kallsyms.h>
#include <quarn/notifier.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/cpumask.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

EXTERN_C_BEGIN
extern const char ktest_qtest_a_ko[], ktest_qtest_a_ko_end[];
extern const char ktest_qtest_fail_ko[], ktest_qtest_fail_ko_end[];
EXTERN_C_END

// A failed requirement ends the case: what follows depends on it.
#define REQUIRE(t, cond)                \
	do {                            \
		KEXPECT(t, cond);       \
		if (!(cond))            \
			return;         \
	} while (0)

namespace {
struct event_log {
	int coming, going, other;
	unsigned int state_at_coming;
};
event_log events;

int count_event(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *mod = (struct module *)data;
	if (event == MODULE_STATE_COMING) {
		events.coming++;
		events.state_at_coming = mod->state;
	} else if (event == MODULE_STATE_GOING) {
		events.going++;
	} else {
		events.other++;
	}
	return NOTIFY_DONE;
}
struct notifier_block counter = {.notifier_call = count_event};

// Registered for one case, whichever way the case ends.
struct counting {
	struct ktest *t;
	explicit counting(struct ktest *t_) : t(t_)
	{
		events = {};
		KEXPECT(t, !register_module_notifier(&counter));
	}
	~counting() { KEXPECT(t, !unregister_module_notifier(&counter)); }
};

// The images are kernel memory: the calls read them with the limit lifted.
long load(const char *start, const char *end)
{
	kernel_limit_guard guard;
	return sys_init_module(as_user{start}, (unsigned long)(end - start), as_user{""});
}
long unload(const char *name)
{
	kernel_limit_guard guard;
	return sys_delete_module(as_user{name}, O_NONBLOCK);
}
} // namespace

// A reference taken and dropped on a live module: this processor's
// counter, for the benchmark suite.
extern "C" int module_get_put_samples(struct ktest *t, u64 *samples, int runs)
{
	if (long r = load(ktest_qtest_a_ko, ktest_qtest_a_ko_end); r) {
		ktest_fail(t, __FILE__, __LINE__, "qtest_a: load gave %ld", r);
		return 0;
	}
	struct module *mod = module_find("qtest_a");
	int n = 0;
	for (; mod && n < runs; n++) {
		u64 t0 = rdtsc();
		bool got = try_module_get(mod);
		module_put(mod);
		samples[n] = rdtsc() - t0;
		if (!got)
			break;
	}
	KEXPECT_EQ(t, unload("qtest_a"), 0l);
	return n;
}

static void load_use_and_remove(struct ktest *t)
{
	counting c(t);
	{
		long r = load(ktest_qtest_a_ko, ktest_qtest_a_ko_end);
		KEXPECT_EQ(t, r, 0);
		if (r)
			return;
	}
	KEXPECT_EQ(t, events.coming, 1);
	KEXPECT_EQ(t, events.state_at_coming, (unsigned int)MODULE_STATE_COMING);
	KEXPECT_EQ(t, events.going + events.other, 0); // none on becoming live
	struct module *mod = module_find("qtest_a");
	REQUIRE(t, mod);
	KEXPECT_EQ(t, mod->state, (u32)MODULE_STATE_LIVE);
	KEXPECT(t, !mod->module_init); // the init region is gone

	unsigned long add = __symbol_get("qtest_a_add");
	REQUIRE(t, add);
	KEXPECT_EQ(t, module_refcount(mod), 1u);
	KEXPECT_EQ(t, ((int (*)(int, int))add)(2, 3), 5);
	KEXPECT_EQ(t, unload("qtest_a"), -EAGAIN); // the reference holds it
	KEXPECT_EQ(t, mod->state, (u32)MODULE_STATE_LIVE);
	__symbol_put("qtest_a_add");
	KEXPECT_EQ(t, module_refcount(mod), 0u);

	char buf[KSYM_SYMBOL_LEN];
	sprint_symbol(buf, add + 1);
	KEXPECT(t, !strncmp(buf, "qtest_a_add+0x1/", 16));
	KEXPECT(t, strstr(buf, " [qtest_a]"));
	KEXPECT(t, __kernel_text_address(add));
	KEXPECT(t, module_text_address(add) == mod);
	KEXPECT_EQ(t, kallsyms_lookup_name("qtest_a:qtest_a_add"), add);
	KEXPECT_EQ(t, kallsyms_lookup_name("nosuch:qtest_a_add"), 0ul);

	KEXPECT(t, try_module_get(mod));
	module_put(mod);
	KEXPECT_EQ(t, unload("qtest_a"), 0);
	KEXPECT_EQ(t, events.going, 1);
	KEXPECT(t, !module_find("qtest_a"));
	KEXPECT(t, !__kernel_text_address(add));
	KEXPECT_EQ(t, __symbol_get("qtest_a_add"), 0ul);
	KEXPECT_EQ(t, unload("qtest_a"), -ENOENT);
}

static void failed_init_sends_coming_then_going(struct ktest *t)
{
	counting c(t);
	KEXPECT_EQ(t, load(ktest_qtest_fail_ko, ktest_qtest_fail_ko_end), -ENODEV);
	KEXPECT_EQ(t, events.coming, 1);
	KEXPECT_EQ(t, events.going, 1);
	KEXPECT(t, !module_find("qtest_fail"));
	// Nothing was left to refuse the same name a second time.
	KEXPECT_EQ(t, load(ktest_qtest_fail_ko, ktest_qtest_fail_ko_end), -ENODEV);
}

static void try_module_get_refuses_a_going_module(struct ktest *t)
{
	{
		long r = load(ktest_qtest_a_ko, ktest_qtest_a_ko_end);
		KEXPECT_EQ(t, r, 0);
		if (r)
			return;
	}
	struct module *mod = module_find("qtest_a");
	REQUIRE(t, mod);
	KEXPECT(t, try_module_get(nullptr)); // the kernel itself
	KEXPECT(t, !strcmp(module_name(nullptr), "kernel"));
	mod->state = MODULE_STATE_GOING;
	KEXPECT(t, !try_module_get(mod));
	mod->state = MODULE_STATE_LIVE;
	KEXPECT_EQ(t, unload("qtest_a"), 0);
}

// References are per-CPU counters: a get on one processor and a put on
// another leave the two slots unequal but the sum at zero.
static void get_and_put_on_different_cpus_sum_to_zero(struct ktest *t)
{
	int last = -1, cpu;
	for_each_online_cpu(cpu)
		last = cpu;
	if (last <= 0)
		return; // one processor: no other slot to put on
	{
		long r = load(ktest_qtest_a_ko, ktest_qtest_a_ko_end);
		KEXPECT_EQ(t, r, 0);
		if (r)
			return;
	}
	struct module *mod = module_find("qtest_a");
	REQUIRE(t, mod);
	long before0 = mod->ref[0].count, before_last = mod->ref[last].count;
	{
		ktest_pin pin(t, 0);
		KEXPECT(t, try_module_get(mod));
	}
	KEXPECT_EQ(t, module_refcount(mod), 1u);
	{
		ktest_pin pin(t, last);
		module_put(mod);
	}
	KEXPECT_EQ(t, mod->ref[0].count - before0, 1);
	KEXPECT_EQ(t, mod->ref[last].count - before_last, -1);
	KEXPECT_EQ(t, module_refcount(mod), 0u);
	KEXPECT_EQ(t, unload("qtest_a"), 0);
}

KTEST_SUITE(module, "module", KTEST_LATE, {"load_use_and_remove", load_use_and_remove},
	    {"failed_init_sends_coming_then_going", failed_init_sends_coming_then_going},
	    {"try_module_get_refuses_a_going_module", try_module_get_refuses_a_going_module},
	    {"get_and_put_on_different_cpus_sum_to_zero", get_and_put_on_different_cpus_sum_to_zero});
