// Key requests: a missing key is made by /sbin/request-key, which gets an
// authorisation key that lets it instantiate the key for the requester.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/seq_file.h>
#include <quarn/uaccess.h>
#include <quarn/user.h>
#include <quarn/kmod.h>
#include <quarn/wait.h>
#include <quarn/bitops.h>
#include <quarn/printk.h>
#include <quarn/export.h>

// Finds a key for the running task or has one built. request_key_and_link searches first, then
// allocates a key marked as under construction and passes it to construct_key, which pairs it with
// an authorisation key and calls the type's actor or the /sbin/request-key upcall. The actor has
// to hand the construction record to complete_request_key, which consumes it. Waiters sleep on the
// KEY_FLAG_USER_CONSTRUCT bit, and a failed construction is turned into a negative key with a
// timeout.
#define KEY_NEGATIVE_TIMEOUT 60

static int request_key_auth_instantiate(struct key *key, const void *data, size_t)
{
	// The payload is the caller's record itself, not a copy, so the key owns it from here and
	// request_key_auth_destroy frees it.
	key->payload.data = (void *)data;
	return 0;
}

static void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	auto *rka = (const struct request_key_auth *)key->payload.data;
	seq_puts(m, "key:");
	seq_puts(m, key->description);
	seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const struct key *key, user_out<char> buffer, size_t buflen)
{
	auto *rka = (const struct request_key_auth *)key->payload.data;
	// The full length is returned even if the buffer is shorter: reading 40 bytes of callout data
	// into 16 copies 16 and returns 40. A null buffer just asks for the size.
	long ret = (long)rka->callout_len;
	if (!buffer.is_null() && buflen > 0) {
		size_t n = buflen < rka->callout_len ? buflen : rka->callout_len;
		if (copy_to(buffer, (const char *)rka->callout_info, n))
			ret = -EFAULT;
	}
	return ret;
}

// Lets go of the requester's task at revocation instead of at the last put. Nulling context keeps
// request_key_auth_destroy from putting the task a second time.
static void request_key_auth_revoke(struct key *key)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	if (rka->context) {
		put_task_struct(rka->context);
		rka->context = nullptr;
	}
}

static void request_key_auth_destroy(struct key *key)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	if (rka->context)
		put_task_struct(rka->context);
	key_put(rka->target_key);
	kfree(rka->callout_info);
	kfree(rka);
}

static void sleep_for_construction(void) { schedule(); }
static int key_wait_action(void *)
{
	sleep_for_construction();
	// A non-zero return ends the bit wait, so a signal makes an interruptible waiter give up; the
	// variant below returns 0 and goes on waiting until the bit clears.
	return signal_pending(current) ? -ERESTARTSYS : 0;
}
static int key_wait_action_nosig(void *)
{
	sleep_for_construction();
	return 0;
}

EXTERN_C_BEGIN
struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.instantiate = request_key_auth_instantiate,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
	.link = LIST_HEAD_INIT(key_type_request_key_auth.link),
};

struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len)
{
	auto *rka = (struct request_key_auth *)kzalloc(sizeof(struct request_key_auth), GFP_KERNEL);
	if (!rka)
		return (struct key *)ERR_PTR(-ENOMEM);
	// Empty callout data still asks for one byte, so the null test below can only mean that memory
	// ran out.
	rka->callout_info = (char *)kmalloc(callout_len ? callout_len : 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return (struct key *)ERR_PTR(-ENOMEM);
	}
	if (struct key *held = current->request_key_auth) {
		// A request-key program asking for another key: the first
		// requester stays the one it runs for.
		down_read(&held->sem);
		// Tested under the semaphore because a revoke nulls the context that get_task_struct needs
		// below.
		if (test_bit(KEY_FLAG_REVOKED, &held->flags)) {
			up_read(&held->sem);
			kfree(rka->callout_info);
			kfree(rka);
			return (struct key *)ERR_PTR(-EKEYREVOKED);
		}
		auto *irka = (struct request_key_auth *)held->payload.data;
		rka->context = irka->context;
		rka->pid = irka->pid;
		get_task_struct(rka->context);
		up_read(&held->sem);
	} else {
		rka->context = current;
		rka->pid = current->pid;
		get_task_struct(rka->context);
	}
	rka->target_key = key_get(target);
	memcpy(rka->callout_info, callout_info, callout_len);
	rka->callout_len = callout_len;

	char desc[20];
	// Names the key after its target in hex: serial 255 gives ff, which request_key_auth_describe
	// shows as key:ff.
	sprintf(desc, "%x", target->serial);
	struct key *authkey = key_alloc(&key_type_request_key_auth, desc, current->fsuid, current->fsgid, current,
					KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW,
					KEY_ALLOC_NOT_IN_QUOTA);
	int ret;
	if (IS_ERR(authkey)) {
		ret = (int)PTR_ERR(authkey);
		goto error_rka;
	}
	ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
	if (ret < 0) {
		key_revoke(authkey);
		key_put(authkey);
		goto error_rka;
	}
	return authkey;
error_rka:
	put_task_struct(rka->context);
	key_put(rka->target_key);
	kfree(rka->callout_info);
	kfree(rka);
	return (struct key *)ERR_PTR(ret);
}

static int key_get_instantiation_authkey_match(const struct key *key, const void *id)
{
	auto *rka = (const struct request_key_auth *)key->payload.data;
	return rka && rka->target_key->serial == (key_serial_t)(long)id;
}

struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
	// The serial travels in the description pointer and comes back as id in the match function, so
	// no string is involved.
	key_ref_t authkey_ref = search_process_keyrings(&key_type_request_key_auth, (void *)(long)target_id,
							key_get_instantiation_authkey_match, current);
	if (IS_ERR(authkey_ref))
		return (struct key *)authkey_ref;
	struct key *authkey = key_ref_to_ptr(authkey_ref);
	if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
		key_put(authkey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	return authkey;
}

// Ends a construction and frees cons with its two references, so an actor must call it once and
// not touch cons afterwards. An error makes the key negative for a while. On success the
// authorisation key is merely revoked, so the key has to be instantiated before this call.
void complete_request_key(struct key_construction *cons, int error)
{
	if (error < 0)
		(void)key_negate_and_link(cons->key, KEY_NEGATIVE_TIMEOUT, nullptr, cons->authkey);
	else
		key_revoke(cons->authkey);
	key_put(cons->key);
	key_put(cons->authkey);
	kfree(cons);
}
EXPORT_SYMBOL(complete_request_key);

int wait_for_key_construction(struct key *key, bool intr)
{
	int ret = out_of_line_wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT,
					  intr ? key_wait_action : key_wait_action_nosig,
					  intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return ret;
	// The end of the wait says only that the bit was cleared; whether the key is usable is decided
	// here.
	return key_validate(key);
}
EXPORT_SYMBOL(wait_for_key_construction);
EXTERN_C_END

// Runs the program with keyring as its session keyring, until it exits.
static int run_request_key_program(struct key_construction *cons, const char *op, struct key *keyring)
{
	struct task_struct *tsk = current;
	struct key *key = cons->key;
	// Twelve bytes fit any 32-bit number in decimal: -2147483648 takes 11 characters plus the
	// terminator.
	char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
	sprintf(uid_str, "%d", (int)tsk->fsuid);
	sprintf(gid_str, "%d", (int)tsk->fsgid);
	sprintf(key_str, "%d", key->serial);
	sprintf(keyring_str[0], "%d", tsk->thread_keyring ? tsk->thread_keyring->serial : 0);
	sprintf(keyring_str[1], "%d", tsk->signal->process_keyring ? tsk->signal->process_keyring->serial : 0);
	// Only the serial is needed, so it is printed inside the read section and no reference is
	// taken.
	rcu_read_lock();
	struct key *session = rcu_dereference(tsk->signal->session_keyring);
	if (!session)
		session = tsk->user->session_keyring;
	sprintf(keyring_str[2], "%d", session ? session->serial : 0);
	rcu_read_unlock();

	char *argv[] = {(char *)"/sbin/request-key", (char *)op, key_str, uid_str, gid_str,
			keyring_str[0], keyring_str[1], keyring_str[2], nullptr};
	char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
	struct umh_request *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	call_usermodehelper_setkeys(info, keyring);
	int ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
	// The exit status does not decide the result. A program that exits with 0 but leaves the key
	// under construction or invalid gives -ENOKEY, and one that exits with another status after
	// building a valid key gives 0.
	if (ret >= 0)
		ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0 ? -ENOKEY : 0;
	return ret;
}

static int call_sbin_request_key(struct key_construction *cons, const char *op, void *)
{
	struct task_struct *tsk = current;
	int ret = install_user_keyrings();
	if (ret == 0) {
		char desc[20];
		sprintf(desc, "_req.%u", cons->key->serial);
		struct key *keyring = keyring_alloc(desc, tsk->fsuid, tsk->fsgid, tsk, KEY_ALLOC_QUOTA_OVERRUN,
						    nullptr);
		if (IS_ERR(keyring)) {
			ret = (int)PTR_ERR(keyring);
		} else {
			// Puts the authorisation key in the program's session keyring, where the search in
			// key_get_instantiation_authkey can find it.
			ret = key_link(keyring, cons->authkey);
			if (ret == 0)
				ret = run_request_key_program(cons, op, keyring);
			key_put(keyring);
		}
	}
	// Reached on the early failures too, so cons is released even if the program never ran.
	complete_request_key(cons, ret);
	return ret;
}

// Builds the key through the type's actor or the upcall.
static int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux)
{
	auto *cons = (struct key_construction *)kmalloc(sizeof(struct key_construction), GFP_KERNEL);
	if (!cons)
		return -ENOMEM;
	struct key *authkey = request_key_auth_new(key, callout_info, callout_len);
	if (IS_ERR(authkey)) {
		kfree(cons);
		return (int)PTR_ERR(authkey);
	}
	cons->key = key_get(key);
	// cons gets references of its own, which complete_request_key puts. The first reference stays
	// with this function, so the flags can still be read after the actor has returned and cons is
	// gone.
	cons->authkey = key_get(authkey);
	auto actor = key->type->request_key ? key->type->request_key : call_sbin_request_key;
	int ret = actor(cons, "create", aux);
	if (ret < 0 && !test_bit(KEY_FLAG_REVOKED, &authkey->flags))
		printk(KERN_WARNING "request-key: the authorisation key %d outlived a failed construction\n",
		       authkey->serial);
	key_put(authkey);
	return ret;
}

EXTERN_C_BEGIN
struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
				 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
	key_ref_t key_ref = search_process_keyrings(type, description, type->match, current);
	if (!IS_ERR(key_ref))
		return key_ref_to_ptr(key_ref);
	// Only -EAGAIN, nothing found, leads to a construction. A negative key answers -ENOKEY and
	// ends the request here, so a recent failure is not tried again at once.
	if (PTR_ERR(key_ref) != -EAGAIN)
		return (struct key *)key_ref;
	// Null callout data asks for a search and nothing more; data of length zero behind a valid
	// pointer does start a construction.
	if (!callout_info)
		return (struct key *)ERR_PTR(-ENOKEY);

	struct key_user *user = key_user_lookup(current->fsuid);
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);
	mutex_lock(&user->cons_lock);
	struct key *key = key_alloc(type, description, current->fsuid, current->fsgid, current, KEY_POS_ALL, flags);
	if (IS_ERR(key)) {
		mutex_unlock(&user->cons_lock);
		key_user_put(user);
		return key;
	}
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);

	// Locks nest as cons_lock, destination semaphore, key_construction_mutex. Code that takes more
	// than one of them has to keep this order, or two tasks can deadlock.
	if (dest_keyring)
		down_write(&dest_keyring->sem);
	mutex_lock(&key_construction_mutex);
	// Searched again under the mutex, as another task may have linked such a key since the first
	// search. A hit may still be under construction; it is returned all the same, and waiting is
	// left to the caller.
	key_ref = search_process_keyrings(type, description, type->match, current);
	if (!IS_ERR(key_ref)) {
		// Another requester made it meanwhile.
		mutex_unlock(&key_construction_mutex);
		if (dest_keyring)
			up_write(&dest_keyring->sem);
		mutex_unlock(&user->cons_lock);
		key_user_put(user);
		key_put(key);
		return key_ref_to_ptr(key_ref);
	}
	// A destination that refuses the link does not stop the construction:
	// the requester still gets its key.
	if (dest_keyring)
		(void)key_link_locked(dest_keyring, key);
	mutex_unlock(&key_construction_mutex);
	if (dest_keyring)
		up_write(&dest_keyring->sem);
	mutex_unlock(&user->cons_lock);
	key_user_put(user);

	// The locks are released by now, because construction may run a user program to its end and
	// that program may request keys itself.
	int ret = construct_key(key, callout_info, callout_len, aux);
	// Also covers failures before an actor was called, such as no memory for cons, where
	// complete_request_key never saw the key.
	if (ret < 0) {
		(void)key_negate_and_link(key, KEY_NEGATIVE_TIMEOUT, nullptr, nullptr);
		key_put(key);
		return (struct key *)ERR_PTR(ret);
	}
	return key;
}

// Waits regardless of signals and puts the key if it turns out unusable, so callers get either a
// validated key or an error pointer to which no reference belongs.
static struct key *request_key_wait(struct key *key)
{
	if (IS_ERR(key))
		return key;
	int ret = wait_for_key_construction(key, false);
	if (ret < 0) {
		key_put(key);
		return (struct key *)ERR_PTR(ret);
	}
	return key;
}

struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
	size_t callout_len = callout_info ? strlen(callout_info) : 0;
	return request_key_wait(request_key_and_link(type, description, callout_info, callout_len, nullptr,
						     nullptr, KEY_ALLOC_IN_QUOTA));
}
EXPORT_SYMBOL(request_key);

struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
				     size_t callout_len, void *aux)
{
	return request_key_wait(request_key_and_link(type, description, callout_info, callout_len, aux, nullptr,
						     KEY_ALLOC_IN_QUOTA));
}
EXPORT_SYMBOL(request_key_with_auxdata);

// Does not wait for a key that is still under construction, so the caller runs
// wait_for_key_construction before using it. With the upcall, a construction started by this very
// call still runs until the program exits.
struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
			      size_t callout_len)
{
	return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
				    KEY_ALLOC_IN_QUOTA);
}
EXPORT_SYMBOL(request_key_async);

struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len, void *aux)
{
	return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr,
				    KEY_ALLOC_IN_QUOTA);
}
EXPORT_SYMBOL(request_key_async_with_auxdata);
EXTERN_C_END
