// The keyrings every task reaches keys through (thread, process, session,
// user and user-session), the special ids and the process search order.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/user.h>
#include <quarn/bitops.h>
#include <quarn/export.h>

// Creates, replaces, searches and drops the keyrings attached to a task, its signal struct and its
// user. Thread keyrings are swapped under alloc_lock, process and session keyrings under siglock,
// and replacing a session keyring also waits for RCU readers. lookup_user_key turns an id into a
// referenced key, installing some keyrings on demand, and uses search_process_keyrings to learn
// whether a numbered key is possessed. The caller owns the reference it gets back and has to put
// it. The fork, exec and exit hooks keep the counts in step with the pointers.
static DEFINE_MUTEX(key_user_keyring_mutex);
// Held over both find and create in join_session_keyring, so two tasks joining the same new name
// do not each create a keyring.
static DEFINE_MUTEX(key_session_mutex);

EXTERN_C_BEGIN
int install_user_keyrings(void)
{
	struct task_struct *tsk = current;
	struct user_struct *user = tsk->user;
	// Quick way out without the mutex; the test is made again under it, since another task of the
	// same user may install the keyrings in between.
	if (user->uid_keyring)
		return 0;
	mutex_lock(&key_user_keyring_mutex);
	int ret = 0;
	if (!user->uid_keyring) {
		char buf[24];
		sprintf(buf, "_uid.%u", user->uid);
		struct key *uid_keyring = find_keyring_by_name(buf, true);
		if (IS_ERR(uid_keyring)) {
			uid_keyring = keyring_alloc(buf, user->uid, (u32)-1, tsk, KEY_ALLOC_IN_QUOTA, nullptr);
			if (IS_ERR(uid_keyring)) {
				ret = (int)PTR_ERR(uid_keyring);
				goto out;
			}
		}
		sprintf(buf, "_uid_ses.%u", user->uid);
		struct key *session_keyring = find_keyring_by_name(buf, true);
		if (IS_ERR(session_keyring)) {
			session_keyring = keyring_alloc(buf, user->uid, (u32)-1, tsk, KEY_ALLOC_IN_QUOTA, nullptr);
			if (IS_ERR(session_keyring)) {
				ret = (int)PTR_ERR(session_keyring);
				// The user keyring is given back as well, so a failure leaves the user's pointers
				// unset and a later call starts over.
				key_put(uid_keyring);
				goto out;
			}
			ret = key_link(session_keyring, uid_keyring);
			if (ret < 0) {
				key_put(session_keyring);
				key_put(uid_keyring);
				goto out;
			}
		}
		user->session_keyring = session_keyring;
		// Stored last, because a set uid_keyring is what tells the early test that both keyrings
		// are there.
		user->uid_keyring = uid_keyring;
	}
out:
	mutex_unlock(&key_user_keyring_mutex);
	return ret;
}

// Replaces the current thread keyring without testing for one, so callers that want to keep it
// test first, as lookup_user_key does.
int install_thread_keyring(struct task_struct *tsk)
{
	char buf[20];
	sprintf(buf, "_tid.%u", tsk->pid);
	struct key *keyring = keyring_alloc(buf, tsk->uid, tsk->gid, tsk, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	struct key *old;
	{
		spin_guard g(tsk->alloc_lock);
		old = tsk->thread_keyring;
		tsk->thread_keyring = keyring;
	}
	key_put(old);
	return 0;
}

int install_process_keyring(struct task_struct *tsk)
{
	if (tsk->signal->process_keyring)
		return 0;
	char buf[20];
	sprintf(buf, "_pid.%u", tsk->tgid);
	struct key *keyring = keyring_alloc(buf, tsk->uid, tsk->gid, tsk, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	{
		irqsave_guard g(tsk->sighand->siglock);
		// Threads of a group share the signal struct, so another may have installed a keyring
		// since the first test. The winner nulls its local pointer because the signal struct now
		// holds that reference; the loser keeps it set, and its spare keyring is put below.
		if (!tsk->signal->process_keyring) {
			tsk->signal->process_keyring = keyring;
			keyring = nullptr;
		}
	}
	key_put(keyring);
	return 0;
}

// Takes its own reference on a keyring passed in, so the caller must still put the one it holds.
// Null asks for a new keyring.
int install_session_keyring(struct task_struct *tsk, struct key *keyring)
{
	if (!keyring) {
		char buf[20];
		sprintf(buf, "_ses.%u", tsk->tgid);
		// A first session keyring may overrun the quota, while a replacement has to fit in it.
		unsigned long flags = tsk->signal->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc(buf, tsk->uid, tsk->gid, tsk, flags, nullptr);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
	} else {
		key_get(keyring);
	}
	struct key *old;
	{
		irqsave_guard g(tsk->sighand->siglock);
		old = tsk->signal->session_keyring;
		rcu_assign_pointer(tsk->signal->session_keyring, keyring);
	}
	if (old) {
		// Readers count the keyring inside an RCU read section, so one may have fetched the old
		// pointer and not yet taken its reference. Waiting keeps the put from freeing the key
		// under it. The wait sleeps and so comes after siglock is released.
		synchronize_rcu();
		key_put(old);
	}
	return 0;
}

int copy_keys(unsigned long, struct task_struct *tsk)
{
	// The parent's thread keyring stays with the parent. Clearing the pointer also keeps exit_keys
	// from putting a reference the child never took.
	tsk->thread_keyring = nullptr;
	key_get(tsk->request_key_auth);
	return 0;
}

int copy_thread_group_keys(struct task_struct *tsk)
{
	tsk->signal->process_keyring = nullptr;
	// A new thread group shares its creator's session keyring but begins without a process
	// keyring.
	tsk->signal->session_keyring = key_get(current->signal->session_keyring);
	return 0;
}

void exit_keys(struct task_struct *tsk)
{
	key_put(tsk->thread_keyring);
	tsk->thread_keyring = nullptr;
	key_put(tsk->request_key_auth);
	tsk->request_key_auth = nullptr;
}

void exit_thread_group_keys(struct signal_struct *sig)
{
	key_put(sig->session_keyring);
	sig->session_keyring = nullptr;
	key_put(sig->process_keyring);
	sig->process_keyring = nullptr;
}

// The thread and process keyrings end with the old program, while the session keyring is left in
// place for the new one.
void exec_keys(struct task_struct *tsk)
{
	struct key *old;
	{
		spin_guard g(tsk->alloc_lock);
		old = tsk->thread_keyring;
		tsk->thread_keyring = nullptr;
	}
	key_put(old);
	{
		irqsave_guard g(tsk->sighand->siglock);
		old = tsk->signal->process_keyring;
		tsk->signal->process_keyring = nullptr;
	}
	key_put(old);
}

int suid_keys(struct task_struct *) { return 0; }

void switch_uid_keyring(struct user_struct *) {}

void key_fsuid_changed(struct task_struct *tsk)
{
	if (struct key *k = tsk->thread_keyring) {
		down_write(&k->sem);
		k->uid = tsk->fsuid;
		up_write(&k->sem);
	}
}

void key_fsgid_changed(struct task_struct *tsk)
{
	if (struct key *k = tsk->thread_keyring) {
		down_write(&k->sem);
		k->gid = tsk->fsgid;
		up_write(&k->sem);
	}
}

// Keeps the strongest failure: a negative key over nothing found over others.
static void key_search_merge(long err, long *ret, long *err_other)
{
	if (err == -ENOKEY)
		*ret = -ENOKEY;
	else if (err == -EAGAIN) {
		if (*ret != -ENOKEY)
			*ret = -EAGAIN;
	} else {
		*err_other = err;
	}
}

// Tries the thread, process and session keyrings in that order, with the user's session keyring
// standing in for a missing session, and stops at the first hit. Null means no hit; the reasons
// are merged into ret and err_other so that a second call for another task can add to them.
static key_ref_t search_task_keyrings(struct key_type *type, const void *description,
				      int (*match)(const struct key *, const void *), struct task_struct *ctx,
				      long *ret, long *err_other)
{
	key_ref_t key_ref;
	if (ctx->thread_keyring) {
		key_ref = keyring_search_aux(make_key_ref(ctx->thread_keyring, 1), ctx, type, description, match);
		if (!IS_ERR(key_ref))
			return key_ref;
		key_search_merge(PTR_ERR(key_ref), ret, err_other);
	}
	if (ctx->signal->process_keyring) {
		key_ref = keyring_search_aux(make_key_ref(ctx->signal->process_keyring, 1), ctx, type, description,
					     match);
		if (!IS_ERR(key_ref))
			return key_ref;
		key_search_merge(PTR_ERR(key_ref), ret, err_other);
	}
	rcu_read_lock();
	struct key *session = rcu_dereference(ctx->signal->session_keyring);
	if (!session)
		session = ctx->user->session_keyring;
	// Counted before the read section ends, as the search runs outside it and
	// install_session_keyring may swap the keyring meanwhile.
	key_get(session);
	rcu_read_unlock();
	if (session) {
		key_ref = keyring_search_aux(make_key_ref(session, 1), ctx, type, description, match);
		key_put(session);
		if (!IS_ERR(key_ref))
			return key_ref;
		key_search_merge(PTR_ERR(key_ref), ret, err_other);
	}
	return nullptr;
}

key_ref_t search_process_keyrings(struct key_type *type, const void *description,
				  int (*match)(const struct key *, const void *), struct task_struct *context)
{
	long ret = 0, err_other = 0;
	key_ref_t key_ref = search_task_keyrings(type, description, match, context, &ret, &err_other);
	if (key_ref)
		return key_ref;
	struct key *authkey = context->request_key_auth;
	if (authkey && context == current && type != &key_type_request_key_auth) {
		// Held over the validation and the whole search, because revoking the authorisation key
		// puts rka->context and nulls it.
		down_read(&authkey->sem);
		if (key_validate(authkey) == 0) {
			auto *rka = (struct request_key_auth *)authkey->payload.data;
			key_ref = search_task_keyrings(type, description, match, rka->context, &ret, &err_other);
		}
		up_read(&authkey->sem);
		if (key_ref)
			return key_ref;
	}
	// Other errors surface only if neither -ENOKEY nor -EAGAIN was seen: -EACCES from one keyring
	// and -EAGAIN from the next give -EAGAIN. With no keyring to search at all the answer is
	// -EAGAIN too.
	if (ret == 0)
		ret = err_other ? err_other : -EAGAIN;
	return (key_ref_t)ERR_PTR(ret);
}

static int lookup_user_key_possessed(const struct key *key, const void *target) { return key == target; }

key_ref_t lookup_user_key(struct task_struct *context, key_serial_t id, int create, int partial, key_perm_t perm)
{
	if (!context)
		context = current;
	struct key *key;
	key_ref_t key_ref;
	int ret;

	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
		if (!context->thread_keyring) {
			if (!create || install_thread_keyring(context) < 0)
				return (key_ref_t)ERR_PTR(-ENOKEY);
		}
		key = key_get(context->thread_keyring);
		break;
	case KEY_SPEC_PROCESS_KEYRING:
		if (!context->signal->process_keyring) {
			if (!create || install_process_keyring(context) < 0)
				return (key_ref_t)ERR_PTR(-ENOKEY);
		}
		key = key_get(context->signal->process_keyring);
		break;
	case KEY_SPEC_SESSION_KEYRING:
		if (!context->signal->session_keyring) {
			// A user still without one gets a fresh "_ses" keyring.
			if (install_user_keyrings() < 0 ||
			    install_session_keyring(context, context->user->session_keyring) < 0)
				return (key_ref_t)ERR_PTR(-ENOKEY);
		}
		rcu_read_lock();
		key = key_get(rcu_dereference(context->signal->session_keyring));
		rcu_read_unlock();
		break;
	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING: {
		struct key **slot = id == KEY_SPEC_USER_KEYRING ? &context->user->uid_keyring
								 : &context->user->session_keyring;
		if (!*slot && install_user_keyrings() < 0)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		// install_user_keyrings works for the user of current, while context may belong to another
		// user, so the slot can still be empty.
		if (!*slot)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		key = key_get(*slot);
		break;
	}
	case KEY_SPEC_GROUP_KEYRING:
		return (key_ref_t)ERR_PTR(-ENOKEY);
	case KEY_SPEC_REQKEY_AUTH_KEY:
		key = context->request_key_auth;
		if (!key)
			return (key_ref_t)ERR_PTR(-ENOKEY);
		key_get(key);
		break;
	default:
		if (id < 1)
			return (key_ref_t)ERR_PTR(-EINVAL);
		key = key_lookup(id);
		if (IS_ERR(key))
			return (key_ref_t)key;
		// Searching for this very pointer tells whether current can reach the key. A hit carries
		// its own reference, which is put at once; the one from key_lookup stays for the caller.
		key_ref = search_process_keyrings(key->type, key, lookup_user_key_possessed, current);
		if (!IS_ERR(key_ref)) {
			key_put(key_ref_to_ptr(key_ref));
			key_ref = make_key_ref(key, 1);
		} else {
			key_ref = make_key_ref(key, 0);
		}
		goto check;
	}
	if (!key)
		return (key_ref_t)ERR_PTR(-ENOKEY);
	key_ref = make_key_ref(key, 1);

check:
	if (!partial) {
		ret = wait_for_key_construction(key, true);
		// With perm 0 a key that fails validation is let through, so it can still be looked up
		// when no permission is asked for. An interrupted wait ends the lookup whatever perm is.
		if (ret == -ERESTARTSYS || (ret < 0 && perm))
			goto invalid;
	} else if (perm) {
		ret = key_validate(key);
		if (ret < 0)
			goto invalid;
	}
	ret = -EIO;
	if (!partial && !test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
		goto invalid;
	ret = key_task_permission(key_ref, context, perm);
	if (ret < 0)
		goto invalid;
	return key_ref;
invalid:
	key_put(key);
	return (key_ref_t)ERR_PTR(ret);
}

long join_session_keyring(const char *name)
{
	struct task_struct *tsk = current;
	long ret;
	if (!name) {
		ret = install_session_keyring(tsk, nullptr);
		if (ret < 0)
			return ret;
		rcu_read_lock();
		ret = rcu_dereference(tsk->signal->session_keyring)->serial;
		rcu_read_unlock();
		return ret;
	}
	mutex_lock(&key_session_mutex);
	struct key *keyring = find_keyring_by_name(name, false);
	if (PTR_ERR(keyring) == -ENOKEY)
		keyring = keyring_alloc(name, tsk->uid, tsk->gid, tsk, KEY_ALLOC_IN_QUOTA, nullptr);
	if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto out;
	}
	ret = install_session_keyring(tsk, keyring);
	if (ret == 0)
		ret = keyring->serial;
	// Drops the reference from the find or the allocation, as the session holds its own by now.
	// The serial is read before this put.
	key_put(keyring);
out:
	mutex_unlock(&key_session_mutex);
	return ret;
}
EXTERN_C_END
