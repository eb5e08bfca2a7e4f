// The key calls: add_key, request_key and keyctl.
#include <quarn/user_copies.h>
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/identity.h>
#include <quarn/security.h>
#include <quarn/user_ptr.h>
#include <quarn/user_string.h>
#include <quarn/time.h>
#include <quarn/bitops.h>
#include <asm/pgtable.h>
#include <quarn/syscalls.h>

// Serves the system calls through which programs create, find, change and read keys. sys_keyctl
// converts raw arguments and picks a handler; a handler typically copies user strings or payloads
// in, turns serials into referenced keys with lookup_user_key and the permission it needs, does
// the work, then releases everything it took. Results are a negative errno on failure, otherwise
// 0, a serial, a length or a setting. Two pieces of state last between calls, both in current:
// request_key_auth, which must be set by KEYCTL_ASSUME_AUTHORITY before a key can be instantiated
// or negated, and jit_keyring.
#define KEY_MAX_DESC_SIZE 4096
// Limits add_key and KEYCTL_INSTANTIATE. A payload of exactly this size passes, since the tests
// use greater-than; KEYCTL_UPDATE applies a smaller limit of its own.
#define KEY_MAX_PAYLOAD 1048575

// The type name into a 32-byte buffer; names starting with "." are the
// kernel's own.
static int key_get_type_from_user(char type[32], user_in<char> _type)
{
	long ret = strncpy_from(type, _type, 32);
	if (ret < 0)
		return (int)ret;
	// An empty name is refused, and so is a count of 32 or more: the longest name accepted has 31
	// characters, leaving the last byte of the buffer for the terminator.
	if (ret == 0 || ret >= 32)
		return -EINVAL;
	if (type[0] == '.')
		return -EPERM;
	type[31] = '\0';
	return 0;
}

// The caller owns the copy and must kfree it. Failure comes back as an error pointer, so test with
// IS_ERR rather than for null.
static char *key_dup_string(user_in<char> s) { return strndup_user(s, KEY_MAX_DESC_SIZE); }

// key_copy_payload does not record which allocator it used, so the address decides: inside the
// vmalloc range means vfree, otherwise kfree. The size argument is not used.
static void key_payload_free(void *payload, size_t)
{
	auto a = (unsigned long)payload;
	if (a >= VMALLOC_START && a <= VMALLOC_END)
		vfree(payload);
	else
		kfree(payload);
}

// A kernel copy of plen bytes at _payload (none for none), or an error.
static void *key_copy_payload(user_in<u8> _payload, size_t plen)
{
	if (_payload.is_null() || !plen)
		return nullptr;
	// The warning is suppressed because failure is expected for large sizes and has a fallback. A
	// 300000-byte request that kmalloc cannot meet is retried with vmalloc; one of 4096 bytes or
	// less fails at once.
	void *payload = kmalloc(plen, GFP_KERNEL | __GFP_NOWARN);
	if (!payload) {
		if (plen <= 4096)
			return ERR_PTR(-ENOMEM);
		payload = vmalloc(plen);
		if (!payload)
			return ERR_PTR(-ENOMEM);
	}
	if (copy_from((u8 *)payload, _payload, plen)) {
		key_payload_free(payload, plen);
		return ERR_PTR(-EFAULT);
	}
	return payload;
}

// Returns the serial of the key created or updated. Each failure jumps to the label that releases
// just what has been obtained so far, in reverse order.
long sys_add_key(user_in<char> _type, user_in<char> _description, user_in<u8> _payload, size_t plen, int ringid)
{
	if (plen > KEY_MAX_PAYLOAD)
		return -EINVAL;
	char type[32];
	long ret = key_get_type_from_user(type, _type);
	if (ret < 0)
		return ret;
	char *description = key_dup_string(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);
	void *payload = key_copy_payload(_payload, plen);
	if (IS_ERR(payload)) {
		ret = PTR_ERR(payload);
		goto out_desc;
	}
	{
		// The inner block limits the scope of both references, because C++ does not let the gotos
		// above jump past initialised variables that are still in scope at the labels.
		key_ref_t keyring_ref = lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE);
		if (IS_ERR(keyring_ref)) {
			ret = PTR_ERR(keyring_ref);
			goto out_payload;
		}
		key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen,
							 KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
		if (!IS_ERR(key_ref)) {
			// The serial is read before key_put, as dropping the reference may free the key.
			ret = key_ref_to_ptr(key_ref)->serial;
			key_put(key_ref_to_ptr(key_ref));
		} else {
			ret = PTR_ERR(key_ref);
		}
		key_put(key_ref_to_ptr(keyring_ref));
	}
out_payload:
	if (payload)
		key_payload_free(payload, plen);
out_desc:
	kfree(description);
	return ret;
}

// Looks for a key and returns its serial. A null _callout_info leaves callout_info null with
// length 0, and a destringid of 0 means the result is linked to no keyring of the caller's choice.
long sys_request_key(user_in<char> _type, user_in<char> _description, user_in<char> _callout_info, int destringid)
{
	char type[32];
	long ret = key_get_type_from_user(type, _type);
	if (ret < 0)
		return ret;
	char *description = key_dup_string(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);
	// Declared ahead of the first goto so that the shared exit can release them whichever step
	// failed.
	char *callout_info = nullptr;
	size_t callout_len = 0;
	struct key *dest = nullptr;
	struct key_type *ktype;
	struct key *key;
	if (!_callout_info.is_null()) {
		callout_info = key_dup_string(_callout_info);
		if (IS_ERR(callout_info)) {
			ret = PTR_ERR(callout_info);
			// The exit path frees callout_info, so the error pointer must be replaced by null,
			// which kfree ignores.
			callout_info = nullptr;
			goto out;
		}
		callout_len = strlen(callout_info);
	}
	if (destringid) {
		key_ref_t dest_ref = lookup_user_key(nullptr, destringid, 1, 0, KEY_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto out;
		}
		dest = key_ref_to_ptr(dest_ref);
	}
	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto out_dest;
	}
	key = request_key_and_link(ktype, description, callout_info, callout_len, nullptr, dest,
				   KEY_ALLOC_IN_QUOTA);
	if (IS_ERR(key)) {
		ret = PTR_ERR(key);
	} else {
		ret = key->serial;
		key_put(key);
	}
	// The type reference is held until request_key_and_link has finished. dest is put afterwards
	// and may be null here, so this path relies on key_put accepting null.
	key_type_put(ktype);
out_dest:
	key_put(dest);
out:
	kfree(callout_info);
	kfree(description);
	return ret;
}

static long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	key_ref_t key_ref = lookup_user_key(nullptr, id, create, 0, KEY_SEARCH);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	long ret = key_ref_to_ptr(key_ref)->serial;
	key_put(key_ref_to_ptr(key_ref));
	return ret;
}

// A null _name is passed on as a null name. The copy is freed after the call whether or not
// joining succeeded.
static long keyctl_join_session_keyring(user_in<char> _name)
{
	char *name = nullptr;
	if (!_name.is_null()) {
		name = key_dup_string(_name);
		if (IS_ERR(name))
			return PTR_ERR(name);
	}
	long ret = join_session_keyring(name);
	kfree(name);
	return ret;
}

static long keyctl_update_key(key_serial_t id, user_in<u8> _payload, size_t plen)
{
	// This limit also fixes the allocator: up to 4096 bytes key_copy_payload never falls back to
	// vmalloc, so the plain kfree below is enough. Raising it would require key_payload_free
	// there.
	if (plen > 4096)
		return -EINVAL;
	void *payload = key_copy_payload(_payload, plen);
	if (IS_ERR(payload))
		return PTR_ERR(payload);
	long ret;
	key_ref_t key_ref = lookup_user_key(nullptr, id, 0, 0, KEY_WRITE);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_update(key_ref, payload, plen);
		key_put(key_ref_to_ptr(key_ref));
	}
	kfree(payload);
	return ret;
}

static long keyctl_revoke_key(key_serial_t id)
{
	key_ref_t key_ref = lookup_user_key(nullptr, id, 0, 0, KEY_WRITE);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key_revoke(key_ref_to_ptr(key_ref));
	key_put(key_ref_to_ptr(key_ref));
	return 0;
}

// An id of -1 leaves that field as it is, so two of them succeed without looking up the key.
static long keyctl_chown_key(key_serial_t id, u32 uid, u32 gid)
{
	if (uid == (u32)-1 && gid == (u32)-1)
		return 0;
	key_ref_t key_ref = lookup_user_key(nullptr, id, 1, 1, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	struct key_user *newowner = nullptr;
	long ret = 0;
	down_write(&key->sem);
	// Without CAP_SYS_ADMIN the uid cannot change at all, and the gid may only become a group the
	// caller belongs to. Naming the current value is allowed.
	if (!capable(CAP_SYS_ADMIN)) {
		if ((uid != (u32)-1 && key->uid != uid) || (gid != (u32)-1 && gid != key->gid && !in_group_p(gid))) {
			ret = -EACCES;
			goto out;
		}
	}
	if (uid != (u32)-1 && uid != key->uid) {
		newowner = key_user_lookup(uid);
		if (!newowner) {
			ret = -ENOMEM;
			goto out;
		}
		// Only a key counted in quota moves its charge. The new owner is checked and charged under
		// one hold of its lock, so two transfers cannot both take the last room; the old owner is
		// relieved afterwards, and the two locks are never held together.
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			int maxkeys = uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
			int maxbytes = uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
			spin_lock(&newowner->lock);
			// With maxkeys 200, an owner holding 198 keys may take one more, while one holding 199
			// is refused because 199 + 1 reaches the limit. On refusal nothing has been charged,
			// and the reference from key_user_lookup is returned.
			if (key_quota_check(newowner->qnkeys, newowner->qnbytes, key->quotalen, maxkeys, maxbytes)) {
				spin_unlock(&newowner->lock);
				key_user_put(newowner);
				ret = -EDQUOT;
				goto out;
			}
			newowner->qnkeys++;
			newowner->qnbytes += key->quotalen;
			spin_unlock(&newowner->lock);
			spin_lock(&key->user->lock);
			key->user->qnkeys--;
			key->user->qnbytes -= key->quotalen;
			spin_unlock(&key->user->lock);
		}
		// These counts follow the key whether or not it is in quota; nikeys moves only if the key
		// has been instantiated.
		atomic_dec(&key->user->nkeys);
		atomic_inc(&newowner->nkeys);
		if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
			atomic_dec(&key->user->nikeys);
			atomic_inc(&newowner->nikeys);
		}
		// The reference from key_user_lookup now belongs to the key. The old owner's is dropped
		// last, after key->user has stopped pointing at it.
		struct key_user *zapowner = key->user;
		key->user = newowner;
		key->uid = uid;
		key_user_put(zapowner);
	}
	if (gid != (u32)-1)
		key->gid = gid;
out:
	up_write(&key->sem);
	key_put(key);
	return ret;
}

static long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	// Bits outside the four permission groups are refused before any lookup.
	if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
		return -EINVAL;
	key_ref_t key_ref = lookup_user_key(nullptr, id, 1, 1, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = -EACCES;
	down_write(&key->sem);
	// SETATTR permission from the lookup is not sufficient: the caller must also own the key or
	// have CAP_SYS_ADMIN.
	if (capable(CAP_SYS_ADMIN) || key->uid == current->fsuid) {
		key->perm = perm;
		ret = 0;
	}
	up_write(&key->sem);
	key_put(key);
	return ret;
}

// The key for DESCRIBE and GET_SECURITY: a holder of its authorisation
// key may look without VIEW.
static key_ref_t keyctl_lookup_view(key_serial_t id)
{
	key_ref_t key_ref = lookup_user_key(nullptr, id, 0, 1, KEY_VIEW);
	if (PTR_ERR(key_ref) == -EACCES) {
		struct key *instkey = key_get_instantiation_authkey(id);
		if (!IS_ERR(instkey)) {
			// The authorisation key serves only as proof, so its reference goes at once. The
			// second lookup then asks for no permission.
			key_put(instkey);
			key_ref = lookup_user_key(nullptr, id, 0, 1, 0);
		}
	}
	return key_ref;
}

static long keyctl_describe_key(key_serial_t id, user_out<char> buffer, size_t buflen)
{
	key_ref_t key_ref = keyctl_lookup_view(id);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = -ENOMEM;
	char *tmpbuf = (char *)kmalloc(4096, GFP_KERNEL);
	if (tmpbuf) {
		int n = snprintf(tmpbuf, 4096, "%s;%d;%d;%08x;%s", key->type->name, (int)key->uid, (int)key->gid,
				 key->perm, key->description ? key->description : "");
		// The result counts the terminator and does not depend on buflen. For 20 characters of
		// text and a 10-byte buffer, 10 bytes are copied without a terminator and 21 is returned,
		// telling the caller what size to use. Text cut by snprintf is reported as 4096.
		ret = (n > 4095 ? 4095 : n) + 1;
		if (!buffer.is_null() && buflen > 0 && copy_to(buffer, tmpbuf, buflen < (size_t)ret ? buflen : (size_t)ret))
			ret = -EFAULT;
		kfree(tmpbuf);
	}
	key_put(key);
	return ret;
}

static long keyctl_keyring_clear(key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	long ret = keyring_clear(key_ref_to_ptr(keyring_ref));
	key_put(key_ref_to_ptr(keyring_ref));
	return ret;
}

// Needs WRITE on the keyring and LINK on the key. Both references are dropped here, as key_link
// takes its own for the new link.
static long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	long ret;
	key_ref_t key_ref = lookup_user_key(nullptr, id, 1, 0, KEY_LINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
		key_put(key_ref_to_ptr(key_ref));
	}
	key_put(key_ref_to_ptr(keyring_ref));
	return ret;
}

static long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_user_key(nullptr, ringid, 0, 0, KEY_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	long ret;
	// No permission on the key itself is requested; WRITE on the keyring is what allows removing a
	// link.
	key_ref_t key_ref = lookup_user_key(nullptr, id, 0, 0, 0);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_unlink(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
		key_put(key_ref_to_ptr(key_ref));
	}
	key_put(key_ref_to_ptr(keyring_ref));
	return ret;
}

// Searches the tree under ringid and returns the serial found, linking the key into destringid
// first if that is not 0.
static long keyctl_keyring_search(key_serial_t ringid, user_in<char> _type, user_in<char> _description,
				  key_serial_t destringid)
{
	char type[32];
	long ret = key_get_type_from_user(type, _type);
	if (ret < 0)
		return ret;
	char *description = key_dup_string(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);
	struct key *dest = nullptr;
	struct key_type *ktype;
	key_ref_t key_ref;
	key_ref_t keyring_ref = lookup_user_key(nullptr, ringid, 0, 0, KEY_SEARCH);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto out_desc;
	}
	if (destringid) {
		key_ref_t dest_ref = lookup_user_key(nullptr, destringid, 1, 0, KEY_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto out_keyring;
		}
		dest = key_ref_to_ptr(dest_ref);
	}
	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto out_dest;
	}
	key_ref = keyring_search(keyring_ref, ktype, description);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		// The search reports -EAGAIN when it met no usable match; callers of this operation see
		// that as -ENOKEY.
		if (ret == -EAGAIN)
			ret = -ENOKEY;
	} else {
		ret = 0;
		if (dest) {
			// Finding a key takes only SEARCH, so LINK is checked separately before it is
			// attached. If either step fails, its error replaces the serial.
			ret = key_task_permission(key_ref, current, KEY_LINK);
			if (ret == 0)
				ret = key_link(dest, key_ref_to_ptr(key_ref));
		}
		if (ret == 0)
			ret = key_ref_to_ptr(key_ref)->serial;
		key_put(key_ref_to_ptr(key_ref));
	}
	key_type_put(ktype);
out_dest:
	key_put(dest);
out_keyring:
	key_put(key_ref_to_ptr(keyring_ref));
out_desc:
	kfree(description);
	return ret;
}

static long keyctl_read_key(key_serial_t keyid, user_out<char> buffer, size_t buflen)
{
	// Looked up without a permission so that possession can be considered below. Any lookup
	// failure is reported as -ENOKEY.
	key_ref_t key_ref = lookup_user_key(nullptr, keyid, 0, 0, 0);
	if (IS_ERR(key_ref))
		return -ENOKEY;
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = key_task_permission(key_ref, current, KEY_READ);
	// A possessed key may be read even when its permission bits deny READ; errors other than
	// -EACCES still stand.
	if (ret == -EACCES && is_key_possessed(key_ref))
		ret = 0;
	if (ret == 0)
		ret = key_validate(key);
	if (ret == 0) {
		if (!key->type->read) {
			ret = -EOPNOTSUPP;
		} else if (test_bit(KEY_FLAG_NEGATIVE, &key->flags)) {
			ret = -ENOKEY;
		} else {
			// Held for reading because the type's read method walks the payload, which writers
			// change under the same semaphore.
			down_read(&key->sem);
			ret = key->type->read(key, buffer, buflen);
			up_read(&key->sem);
		}
	}
	key_put(key);
	return ret;
}

// The authorisation key the thread assumed, when it is for key id.
static struct key *keyctl_assumed_authkey(key_serial_t id)
{
	// The pointer returned is borrowed from current, with no extra reference, so callers must not
	// use it after keyctl_drop_assumed_authkey.
	struct key *instkey = current->request_key_auth;
	if (!instkey)
		return nullptr;
	auto *rka = (struct request_key_auth *)instkey->payload.data;
	if (!rka || rka->target_key->serial != id)
		return nullptr;
	return instkey;
}

// The field is cleared before the reference is dropped, so current never points at a key that may
// already be freed.
static void keyctl_drop_assumed_authkey(void)
{
	struct key *old = current->request_key_auth;
	current->request_key_auth = nullptr;
	key_put(old);
}

// Fills in the key under construction. The caller must have assumed authority over this very id,
// or gets -EPERM.
static long keyctl_instantiate_key(key_serial_t id, user_in<u8> _payload, size_t plen, key_serial_t ringid)
{
	if (plen > KEY_MAX_PAYLOAD)
		return -EINVAL;
	struct key *instkey = keyctl_assumed_authkey(id);
	if (!instkey)
		return -EPERM;
	auto *rka = (struct request_key_auth *)instkey->payload.data;
	void *payload = key_copy_payload(_payload, plen);
	if (IS_ERR(payload))
		return PTR_ERR(payload);
	long ret;
	struct key *dest = nullptr;
	if (ringid) {
		if (!rka->context) {
			ret = -EKEYREVOKED;
			goto out;
		}
		// The destination is resolved in rka->context, not in the calling task, so special keyring
		// ids refer to the keyrings of that context.
		key_ref_t dest_ref = lookup_user_key(rka->context, ringid, 1, 0, KEY_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto out;
		}
		dest = key_ref_to_ptr(dest_ref);
	}
	ret = key_instantiate_and_link(rka->target_key, payload, plen, dest, instkey);
	key_put(dest);
	// Authority is given up only on success; after an error the thread keeps it and can try again.
	// rka must not be touched beyond this point.
	if (ret == 0)
		keyctl_drop_assumed_authkey();
out:
	if (payload)
		key_payload_free(payload, plen);
	return ret;
}

// Like keyctl_instantiate_key, but marks the key negative for timeout and takes no payload. The
// destination is looked up for the calling task.
static long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
	struct key *instkey = keyctl_assumed_authkey(id);
	if (!instkey)
		return -EPERM;
	auto *rka = (struct request_key_auth *)instkey->payload.data;
	struct key *dest = nullptr;
	if (ringid) {
		key_ref_t dest_ref = lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE);
		if (IS_ERR(dest_ref))
			return PTR_ERR(dest_ref);
		dest = key_ref_to_ptr(dest_ref);
	}
	long ret = key_negate_and_link(rka->target_key, timeout, dest, instkey);
	key_put(dest);
	if (ret == 0)
		keyctl_drop_assumed_authkey();
	return ret;
}

// Sets the task's default destination for requested keys. The thread and process choices install
// their keyring first, and a failure there leaves the old setting in place.
static long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	struct task_struct *tsk = current;
	int ret;
	switch (reqkey_defl) {
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		ret = install_thread_keyring(tsk);
		if (ret < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		ret = install_process_keyring(tsk);
		if (ret < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		break;
	// Lets a caller query the current setting without altering it.
	case KEY_REQKEY_DEFL_NO_CHANGE:
		return tsk->jit_keyring;
	default:
		return -EINVAL;
	}
	tsk->jit_keyring = (unsigned char)reqkey_defl;
	return reqkey_defl;
}

static long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	key_ref_t key_ref = lookup_user_key(nullptr, id, 1, 1, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	down_write(&key->sem);
	// An expiry of 0 means none, so a timeout of 0 removes the limit. Otherwise a timeout of 60
	// set at second 1000 gives 1060.
	key->expiry = timeout ? (long)get_seconds() + timeout : 0;
	up_write(&key->sem);
	key_put(key);
	return 0;
}

// An id of 0 gives up the present authority; a positive id replaces it if a matching authorisation
// key is found.
static long keyctl_assume_authority(key_serial_t id)
{
	if (id < 0)
		return -EINVAL;
	if (id == 0) {
		keyctl_drop_assumed_authkey();
		return 0;
	}
	struct key *authkey = key_get_instantiation_authkey(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	struct key *old = current->request_key_auth;
	// The reference from the lookup is kept by current rather than put, which also keeps authkey
	// valid for the return below.
	current->request_key_auth = authkey;
	key_put(old);
	return authkey->serial;
}

static long keyctl_get_security(key_serial_t id, user_out<char> buffer, size_t buflen)
{
	key_ref_t key_ref = keyctl_lookup_view(id);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	struct key *key = key_ref_to_ptr(key_ref);
	char *context = nullptr;
	long ret = security_key_getsecurity(key, &context);
	if (ret == 0) {
		// With no label the answer is an empty string, whose terminator makes the length 1. In the
		// other branch the full length is returned even if buflen cut the copy short.
		ret = 1;
		if (!buffer.is_null() && buflen > 0 && copy_to(buffer, "", 1))
			ret = -EFAULT;
	} else if (ret > 0) {
		if (!buffer.is_null() && buflen > 0 && copy_to(buffer, context, buflen < (size_t)ret ? buflen : (size_t)ret))
			ret = -EFAULT;
		kfree(context);
	}
	key_put(key);
	return ret;
}

// The meaning of each argument depends on option, so the wrappers give raw values their user
// pointer type only where a case needs it. Unknown options give -EOPNOTSUPP.
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	auto id = (key_serial_t)arg2;
	auto in_string = [](unsigned long a) { return user_in<char>((const char *)a); };
	auto in_payload = [](unsigned long a) { return user_in<u8>((const u8 *)a); };
	auto out_buffer = [](unsigned long a) { return user_out<char>((char *)a); };
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_ID(id, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring(in_string(arg2));
	case KEYCTL_UPDATE:
		return keyctl_update_key(id, in_payload(arg3), arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key(id);
	case KEYCTL_CHOWN:
		return keyctl_chown_key(id, (u32)arg3, (u32)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key(id, (key_perm_t)arg3);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key(id, out_buffer(arg3), arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear(id);
	case KEYCTL_LINK:
		return keyctl_keyring_link(id, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink(id, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search(id, in_string(arg3), in_string(arg4), (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key(id, out_buffer(arg3), arg4);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key(id, in_payload(arg3), arg4, (key_serial_t)arg5);
	case KEYCTL_NEGATE:
		return keyctl_negate_key(id, (unsigned)arg3, (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout(id, (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority(id);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security(id, out_buffer(arg3), arg4);
	default:
		return -EOPNOTSUPP;
	}
}
