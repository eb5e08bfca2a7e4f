// A rule table for the test image: "acltest" on local input, forwarding
// and local output at priority 0, every hook accepting until a program
// replaces its rules.
#include <quarn/err.h>
#include <quarn/ip_tables.h>
#include <quarn/module.h>
#include <quarn/netfilter.h>
#include <net/net_namespace.h>

#define ACLTEST_HOOKS ((1 << NF_INET_LOCAL_IN) | (1 << NF_INET_FORWARD) | (1 << NF_INET_LOCAL_OUT))

// One accepting rule as it lies in the table: entry, target header, verdict. The pad and the
// assertion below hold the size to the 136-byte entry plus the standard target, since rules are
// found by byte offset.
struct acltest_standard {
	struct ipt_rule_entry entry;
	struct ipt_rule_target target;
	s32 verdict;
	u32 pad;
};
static_assert(sizeof(struct acltest_standard) == 136 + IPT_STANDARD_TARGET_SIZE);

struct acltest_error {
	struct ipt_rule_entry entry;
	struct ipt_rule_target target;
	char name[32];
};
static_assert(sizeof(struct acltest_error) == 136 + IPT_ERROR_TARGET_SIZE);

// The rules must follow the request directly, as registration gets only a pointer to repl and
// r->size counts the bytes after it.
static struct {
	struct ipt_replace_request repl;
	struct acltest_standard accept[3];
	struct acltest_error end;
} acltest_initial;

static struct xt_table acltest_template = {
	.name = "acltest",
	.served_hooks = ACLTEST_HOOKS,
	.owner = THIS_MODULE,
	.family = IPT_FAMILY,
};

static struct xt_table *acltest_table;

static unsigned int acltest_hook(unsigned int hook, struct skbuff *skb, const struct netdevice *in,
				 const struct netdevice *out, nf_okfn_t okfn)
{
	return ipt_do_table(skb, hook, in, out, acltest_table);
}

static struct netfilter_hook acltest_ops[] = {
	{.hook = acltest_hook, .owner = THIS_MODULE, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_IN},
	{.hook = acltest_hook, .owner = THIS_MODULE, .family = NF_PF_INET, .hook_number = NF_INET_FORWARD},
	{.hook = acltest_hook, .owner = THIS_MODULE, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_OUT},
};

static void acltest_fill(void)
{
	struct ipt_replace_request *r = &acltest_initial.repl;
	__builtin_strcpy(r->name, "acltest");
	r->served_hooks = ACLTEST_HOOKS;
	// Three accepting rules, one for each served hook, and the closing error rule.
	r->num_entries = 4;
	r->size = sizeof(acltest_initial) - sizeof(*r);
	// All ones marks a hook without rules; the loop below overwrites the three that are served.
	for (int h = 0; h < IPT_HOOKS; h++)
		r->hook_start[h] = r->hook_policy[h] = 0xFFFFFFFF;
	for (int i = 0; i < 3; i++) {
		struct acltest_standard *s = &acltest_initial.accept[i];
		s->entry.target_start = sizeof(s->entry);
		// The distance from this rule to the next one, so it has to equal the array's stride.
		s->entry.next_entry = sizeof(*s);
		s->target.size = IPT_STANDARD_TARGET_SIZE;
		s->verdict = IPT_V_ACCEPT;
		// Local input, forwarding and local output are hooks 1, 2 and 3, hence i + 1. Start and
		// policy are the same offset because each hook's only rule is also its policy.
		r->hook_start[i + 1] = r->hook_policy[i + 1] = (u32)(i * sizeof(*s));
	}
	struct acltest_error *e = &acltest_initial.end;
	e->entry.target_start = sizeof(e->entry);
	e->entry.next_entry = sizeof(*e);
	e->target.size = IPT_ERROR_TARGET_SIZE;
	__builtin_strcpy(e->target.name, IPT_ERROR_NAME);
	__builtin_strcpy(e->name, IPT_ERROR_NAME);
}

static int __init acltest_init(void)
{
	acltest_fill();
	// The table comes before the hooks, because acltest_hook passes acltest_table on as soon as a
	// packet arrives.
	acltest_table = ipt_register_table(&init_net, &acltest_template, &acltest_initial.repl);
	if (IS_ERR(acltest_table))
		return (int)PTR_ERR(acltest_table);
	int err = nf_register_hooks(acltest_ops, sizeof(acltest_ops) / sizeof(acltest_ops[0]));
	// With no hooks in place the table must not stay registered after a failed load.
	if (err)
		ipt_unregister_table(acltest_table);
	return err;
}

static void acltest_exit(void)
{
	// Hooks go first, so that none runs with a table that is already gone.
	nf_unregister_hooks(acltest_ops, sizeof(acltest_ops) / sizeof(acltest_ops[0]));
	ipt_unregister_table(acltest_table);
}

module_init(acltest_init);
module_exit(acltest_exit);
MODULE_LICENSE("GPL");
