// Hot-plug events: the object's set decides whether and under which
// subsystem name an event goes out; the keys are numbered by one global
// sequence, broadcast when the kernel socket exists and handed to the
// helper program when its path is not empty.
#include <quarn/kobject.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <stdarg.h>

const char *const kobject_action_names[KOBJ_MAX] = {"add", "remove", "change", "move", "online", "offline"};

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
DEFINE_SPINLOCK(uevent_sequence_lock);
// Stay null until the network core can make the kernel socket; events
// then skip the broadcast.
struct sock *uevent_socket;
void (*uevent_broadcast)(const char *action, const char *devpath, const struct uevent_env *env);

extern "C" int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	for (int action = 0; action < KOBJ_MAX; action++) {
		const char *name = kobject_action_names[action];
		if (strlen(name) == count && !strncmp(name, buf, count)) {
			*type = (enum kobject_action)action;
			return 0;
		}
	}
	return -EINVAL;
}

extern "C" int add_uevent_var(struct uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	size_t room = sizeof(env->buf) - env->buflen;
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], room, format, args);
	va_end(args);
	// A key whose NUL would take the last free byte is refused too: the
	// buffer never ends up filled to its very end.
	if ((size_t)len + 1 >= room) {
		// Nothing is added: the cut text stays past the used bytes.
		env->buf[env->buflen] = '\0';
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}
EXPORT_SYMBOL(add_uevent_var);

extern "C" size_t uevent_message_body(char *buf, size_t size, const char *action, const char *devpath,
				      const struct uevent_env *env)
{
	size_t need = strlen(action) + strlen(devpath) + 2 + (size_t)env->buflen;
	if (size < need)
		return need;
	size_t at = (size_t)snprintf(buf, size, "%s@%s", action, devpath) + 1;
	for (int i = 0; i < env->envp_idx; i++) {
		size_t n = strlen(env->envp[i]) + 1;
		memcpy(buf + at, env->envp[i], n);
		at += n;
	}
	return at;
}

static struct kset *find_kset(struct kobject *kobj)
{
	for (struct kobject *top = kobj; top; top = top->parent)
		if (top->kset)
			return top->kset;
	return nullptr;
}

static int run_helper(const char *subsystem, struct uevent_env *env)
{
	char *argv[] = {uevent_helper, const_cast<char *>(subsystem), nullptr};
	if (int err = add_uevent_var(env, "HOME=/"); err)
		return err;
	if (int err = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin"); err)
		return err;
	// envp has a slot past the last key, zeroed with the record.
	struct umh_request *info = call_usermodehelper_setup(argv[0], argv, env->envp, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, UMH_WAIT_EXEC);
}

extern "C" int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kset *kset = find_kset(kobj);
	if (!kset)
		return -EINVAL;
	const struct kset_uevent_ops *ops = kset->uevent_ops;
	if (ops && ops->filter && !ops->filter(kset, kobj))
		return 0;
	const char *subsystem = ops && ops->name ? ops->name(kset, kobj) : kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	auto *env = (struct uevent_env *)kzalloc(sizeof(struct uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	int err = -ENOENT;
	const char *action_string = kobject_action_names[action];
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;
	err = add_uevent_var(env, "ACTION=%s", action_string);
	if (!err)
		err = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (!err)
		err = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	// Extra keys are text, never formats ("%n" in an old path stays).
	for (int i = 0; !err && envp_ext && envp_ext[i]; i++)
		err = add_uevent_var(env, "%s", envp_ext[i]);
	if (!err && ops && ops->uevent)
		err = ops->uevent(kset, kobj, env);
	if (err)
		goto out;

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	u64 seq;
	spin_lock(&uevent_sequence_lock);
	seq = ++uevent_seqnum;
	spin_unlock(&uevent_sequence_lock);
	err = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)seq);
	if (err)
		goto out;
	// Its result is not the event's: listeners may be gone or full.
	if (uevent_socket && uevent_broadcast)
		uevent_broadcast(action_string, devpath, env);
	if (uevent_helper[0])
		err = run_helper(subsystem, env);
out:
	kfree(devpath);
	kfree(env);
	return err;
}
EXPORT_SYMBOL(kobject_uevent_env);

extern "C" int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}
EXPORT_SYMBOL(kobject_uevent);
