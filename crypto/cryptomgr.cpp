// The crypto manager: answers a request for a missing name such as
// "hmac(sha1)" by building the template's instance in a thread of its own,
// so that module loading and allocation never run under the registry lock.
#include "internal.h"
#include <quarn/ctype.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/notifier.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Turns a request for a missing algorithm into a thread that builds it from a template. The
// notifier callback parses the larval's name into a parameter block and answers NOTIFY_STOP once
// the thread is started, which makes the looker wait. The block holds copies of the name and flags
// instead of a pointer to the larval, and belongs to the thread from then on. Its tb array points
// into the same block: the type first, then the arguments, then a null.
struct cryptomgr_param {
	struct crypto_attr *tb[CRYPTO_MAX_ATTRS + 2];
	struct {
		struct crypto_attr attr;
		struct crypto_attr_type data;
	} type;
	union {
		struct crypto_attr attr;
		struct {
			struct crypto_attr attr;
			struct crypto_attr_alg data;
		} alg;
		struct {
			struct crypto_attr attr;
			struct crypto_attr_u32 data;
		} nu32;
	} attrs[CRYPTO_MAX_ATTRS];
	char larval[CRYPTO_MAX_ALG_NAME];
	char tmpl[CRYPTO_MAX_ALG_NAME];
	u32 otype;
	u32 omask;
};

static bool is_name_char(char c) { return isalnum((unsigned char)c) || c == '-' || c == '_'; }

static int cryptomgr_probe(void *data)
{
	auto *param = (struct cryptomgr_param *)data;
	int err = -ENOENT;
	struct crypto_template *tmpl = crypto_lookup_template(param->tmpl);
	if (tmpl) {
		do {
			struct crypto_instance *inst = tmpl->alloc(param->tb);
			if (IS_ERR(inst)) {
				err = (int)PTR_ERR(inst);
			} else if ((err = crypto_register_instance(tmpl, inst))) {
				// An instance that failed to register still belongs to this thread, so it is freed
				// before a retry allocates another.
				tmpl->free(inst);
			}
		} while (err == -EAGAIN && !signal_pending(current));
		crypto_tmpl_put(tmpl);
	}
	// Only failure is reported here, by name, since the thread holds no reference to the larval.
	if (err)
		crypto_larval_error(param->larval, param->otype, param->omask);
	kfree(param);
	return 0;
}

// Parses "template(arg,...)"; false for anything else.
static bool cryptomgr_parse(const char *name, struct cryptomgr_param *param)
{
	const char *p = name;
	while (is_name_char(*p))
		p++;
	size_t len = (size_t)(p - name);
	if (!len || len >= CRYPTO_MAX_ALG_NAME || *p != '(')
		return false;
	memcpy(param->tmpl, name, len);
	param->tmpl[len] = '\0';

	unsigned int i = 0;
	for (;;) {
		const char *arg = ++p;
		bool notnum = false;
		for (; is_name_char(*p); p++)
			notnum |= !isdigit((unsigned char)*p);
		if (*p == '(') {
			int depth = 0;
			// depth counts parentheses opened inside the nested one. In
			// "authenc(hmac(sha1),cbc(aes))" the first ")" arrives at depth 0 and closes hmac, so
			// the argument is "hmac(sha1)", kept whole as a name.
			for (;;) {
				if (!*++p)
					return false;
				if (*p == '(')
					depth++;
				else if (*p == ')' && !depth--)
					break;
			}
			notnum = true;
			p++;
		}
		len = (size_t)(p - arg);
		// Rejects empty arguments as in "x()" and keeps i + 1 within tb, with one slot left for
		// the closing null.
		if (!len || i >= CRYPTO_MAX_ATTRS)
			return false;
		// Only digits make a number; "0x10" is taken as a name because of its x.
		if (notnum) {
			if (len >= CRYPTO_MAX_ALG_NAME)
				return false;
			auto *a = &param->attrs[i].alg;
			a->attr.len = sizeof(*a);
			a->attr.kind = CRYPTOA_ALG;
			memcpy(a->data.name, arg, len);
			a->data.name[len] = '\0';
		} else {
			auto *n = &param->attrs[i].nu32;
			n->attr.len = sizeof(*n);
			n->attr.kind = CRYPTOA_U32;
			n->data.num = (u32)simple_strtol(arg, nullptr, 0);
		}
		param->tb[i + 1] = &param->attrs[i].attr;
		i++;
		if (*p == ')')
			break;
		if (*p != ',')
			return false;
	}
	if (p[1])
		return false; // something after the closing parenthesis
	param->tb[i + 1] = nullptr;
	return true;
}

static int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	auto *param = (struct cryptomgr_param *)kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL);
	if (!param)
		return NOTIFY_OK;
	if (!cryptomgr_parse(larval->alg.cra_name, param))
		goto decline;
	param->type.attr.len = sizeof(param->type);
	param->type.attr.kind = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.cra_flags & ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	param->type.data.mask = larval->mask;
	param->tb[0] = &param->type.attr;
	memcpy(param->larval, larval->alg.cra_name, CRYPTO_MAX_ALG_NAME);
	// Still includes the larval bit, which does not upset the later lookup: crypto_larval_lookup
	// removed that bit from the mask.
	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;
	if (IS_ERR(kthread_run(cryptomgr_probe, param, "cryptomgr")))
		goto decline;
	return NOTIFY_STOP;
decline:
	kfree(param);
	// Not NOTIFY_DONE, which would make crypto_notify load the manager and ask again.
	return NOTIFY_OK;
}

static int cryptomgr_notify(struct notifier_block *, unsigned long msg, void *data)
{
	if (msg == CRYPTO_MSG_ALG_REQUEST)
		return cryptomgr_schedule_probe(container_of((struct crypto_alg *)data, struct crypto_larval, alg));
	return NOTIFY_DONE;
}

static struct notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
};

extern "C" int cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
