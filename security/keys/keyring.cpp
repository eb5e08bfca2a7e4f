// Keyrings: keys whose payload is a list of references to other keys,
// changed by copy and read under read-copy-update.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/user_ptr.h>
#include <quarn/time.h>
#include <quarn/bitops.h>
#include <quarn/export.h>

// Implements the keyring type: linking, unlinking, clearing, searching and naming. A keyring's
// payload points to a keyring_list that holds one reference per linked key, or is null when there
// is none. Writers hold the keyring's sem and either append into a spare slot or publish a new
// list; the replaced list goes to call_rcu with a callback chosen by which references must go with
// it. Searches walk lists under rcu_read_lock and take a reference on their result before leaving.
// Keyrings with a description are also kept in a hash table under keyring_name_lock, for lookup by
// name.
#define KEYRING_NAME_HASH_SIZE 32
static struct list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
static DEFINE_RWLOCK(keyring_name_lock);
// Taken inside a keyring's sem by key_link_locked; that order must be kept.
static DECLARE_RWSEM(keyring_serialise_link_sem);

// Sums the bytes and keeps the low five bits: "ab" gives 97 + 98 = 195, which lands in bucket 3.
// The mask works only while the table size is a power of two.
static unsigned keyring_hash(const char *desc)
{
	unsigned bucket = 0;
	for (; *desc; desc++)
		bucket += (unsigned char)*desc;
	return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

static struct keyring_list *keyring_list_of(const struct key *keyring)
{
	return (struct keyring_list *)rcu_dereference(keyring->payload.data);
}

static int keyring_type_instantiate(struct key *keyring, const void *, size_t datalen)
{
	if (datalen != 0)
		return -EINVAL;
	if (keyring->description) {
		write_lock(&keyring_name_lock);
		struct list_head *bucket = &keyring_name_hash[keyring_hash(keyring->description)];
		// Buckets start zeroed and are set up on first use, under the write lock;
		// find_keyring_by_name therefore treats a null next as empty.
		if (!bucket->next)
			INIT_LIST_HEAD(bucket);
		list_add_tail(&keyring->type_data.link, bucket);
		write_unlock(&keyring_name_lock);
	}
	return 0;
}

static int keyring_type_match(const struct key *keyring, const void *description)
{
	return keyring->description && strcmp(keyring->description, (const char *)description) == 0;
}

// Gives up the references a list holds and then the list. It suits only a list whose references
// were not carried over into a replacement.
static void keyring_list_put_all(struct keyring_list *klist)
{
	for (int i = klist->nkeys - 1; i >= 0; i--)
		key_put(klist->keys[i]);
	kfree(klist);
}

static void keyring_clear_rcu(struct rcu_head *rcu)
{
	keyring_list_put_all(container_of(rcu, struct keyring_list, rcu));
}

// An old list after an unlink or displacement: only its delkey goes.
static void keyring_unlink_rcu(struct rcu_head *rcu)
{
	auto *klist = container_of(rcu, struct keyring_list, rcu);
	key_put(klist->keys[klist->delkey]);
	kfree(klist);
}

// For a list outgrown by key_link_locked: its references now belong to the larger copy, so only
// the memory is freed.
static void keyring_free_rcu(struct rcu_head *rcu) { kfree(container_of(rcu, struct keyring_list, rcu)); }

static void keyring_type_revoke(struct key *keyring)
{
	struct keyring_list *klist = (struct keyring_list *)keyring->payload.data;
	(void)key_payload_reserve(keyring, 0); // shrinking never fails
	if (klist) {
		// Unpublished first, then released after a grace period, since a search may still be
		// walking the list.
		rcu_assign_pointer(keyring->payload.data, nullptr);
		call_rcu(&klist->rcu, keyring_clear_rcu);
	}
}

static void keyring_type_destroy(struct key *keyring)
{
	if (keyring->description) {
		write_lock(&keyring_name_lock);
		// A keyring destroyed before it was instantiated never entered a bucket, and its link must
		// not be unhooked.
		if (keyring->type_data.link.next && !list_empty(&keyring->type_data.link))
			list_del(&keyring->type_data.link);
		write_unlock(&keyring_name_lock);
	}
	auto *klist = (struct keyring_list *)keyring->payload.data;
	if (klist)
		keyring_list_put_all(klist);
}

static void keyring_type_describe(const struct key *keyring, struct seq_file *m)
{
	seq_puts(m, keyring->description ? keyring->description : "[anon]");
	rcu_read_lock();
	struct keyring_list *klist = keyring_list_of(keyring);
	if (klist)
		seq_printf(m, ": %u/%u", klist->nkeys, klist->maxkeys);
	else
		seq_puts(m, ": empty");
	rcu_read_unlock();
}

// Called with the keyring's sem held for reading.
static long keyring_type_read(const struct key *keyring, user_out<char> buffer, size_t buflen)
{
	struct keyring_list *klist = keyring_list_of(keyring);
	if (!klist)
		return 0;
	// The full size is returned whatever the buffer holds. With three keys and 4-byte serials, a
	// 6-byte buffer receives one serial and half of the next, and the result is 12.
	long qty = klist->nkeys * (long)sizeof(key_serial_t);
	if (!buffer.is_null() && buflen > 0) {
		size_t left = buflen < (size_t)qty ? buflen : (size_t)qty;
		for (int i = 0; left > 0; i++) {
			key_serial_t serial = klist->keys[i]->serial;
			size_t n = left < sizeof(serial) ? left : sizeof(serial);
			if (copy_to(buffer, (const char *)&serial, n))
				return -EFAULT;
			buffer = buffer.at(n);
			left -= n;
		}
	}
	return qty;
}

// The key core and this file reach the handlers above through this table: keyring_search uses
// match, and KEYCTL_READ uses read.
EXTERN_C_BEGIN
struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = sizeof(struct keyring_list),
	.instantiate = keyring_type_instantiate,
	.match = keyring_type_match,
	.revoke = keyring_type_revoke,
	.destroy = keyring_type_destroy,
	.describe = keyring_type_describe,
	.read = keyring_type_read,
	.link = LIST_HEAD_INIT(key_type_keyring.link),
};
EXPORT_SYMBOL(key_type_keyring);

// Returns a keyring that is already instantiated, and linked into dest if one is given. The caller
// owns the reference; on failure it is dropped here and an error pointer returned.
struct key *keyring_alloc(const char *description, u32 uid, u32 gid, struct task_struct *ctx, unsigned long flags,
			  struct key *dest)
{
	struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, ctx,
					(KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL, flags);
	if (IS_ERR(keyring))
		return keyring;
	int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
	if (ret < 0) {
		key_put(keyring);
		return (struct key *)ERR_PTR(ret);
	}
	return keyring;
}

// Depth-first search without recursion; stack remembers the list and position to resume at each
// level. Possession of the starting keyring is applied to everything found below it. The errors
// are -EAGAIN for no match and -ENOKEY if a negative key matched.
key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct task_struct *context, struct key_type *type,
			     const void *description, int (*match)(const struct key *, const void *))
{
	struct {
		struct keyring_list *keylist;
		int kix;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	unsigned long possessed = is_key_possessed(keyring_ref);

	if (int ret = key_task_permission(keyring_ref, context, KEY_SEARCH); ret < 0)
		return (key_ref_t)ERR_PTR(ret);
	if (keyring->type != &key_type_keyring)
		return (key_ref_t)ERR_PTR(-ENOTDIR);

	rcu_read_lock();
	long now = (long)get_seconds();
	long err = -EAGAIN;
	struct key *key;
	int sp = 0, kix;
	struct keyring_list *keylist;

	// The starting keyring may itself be the answer, so it is tested before its contents.
	if (keyring->type == type && match(keyring, description)) {
		key = keyring;
		if (test_bit(KEY_FLAG_REVOKED, &key->flags) || (key->expiry && now >= key->expiry))
			goto error;
		if (test_bit(KEY_FLAG_NEGATIVE, &key->flags)) {
			err = -ENOKEY;
			goto error;
		}
		goto found;
	}
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags) || test_bit(KEY_FLAG_NEGATIVE, &keyring->flags) ||
	    (keyring->expiry && now >= keyring->expiry))
		goto error;

descend:
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		goto not_this_keyring;
	keylist = keyring_list_of(keyring);
	if (!keylist)
		goto not_this_keyring;
	// The keyring's direct links are all tried before any nested keyring is entered, so a nearer
	// match wins over a deeper one.
	for (kix = 0; kix < keylist->nkeys; kix++) {
		key = keylist->keys[kix];
		if (key->type != type || test_bit(KEY_FLAG_REVOKED, &key->flags))
			continue;
		if (key->expiry && now >= key->expiry)
			continue;
		if (!match(key, description))
			continue;
		if (key_task_permission(make_key_ref(key, possessed), context, KEY_SEARCH) < 0)
			continue;
		if (test_bit(KEY_FLAG_NEGATIVE, &key->flags)) {
			// A negative match does not end the search; a usable key further on still wins, and
			// only the final error changes.
			err = -ENOKEY;
			continue;
		}
		goto found;
	}
	kix = 0;
ascend:
	for (; kix < keylist->nkeys; kix++) {
		key = keylist->keys[kix];
		if (key->type != &key_type_keyring)
			continue;
		// Keyrings nested too deeply are skipped rather than failing the search.
		if (sp >= KEYRING_SEARCH_MAX_DEPTH)
			continue;
		if (key_task_permission(make_key_ref(key, possessed), context, KEY_SEARCH) < 0)
			continue;
		stack[sp].keylist = keylist;
		stack[sp].kix = kix;
		sp++;
		keyring = key;
		goto descend;
	}
not_this_keyring:
	if (sp > 0) {
		sp--;
		keylist = stack[sp].keylist;
		// Resumes after the nested keyring just finished; without the + 1 it would be entered
		// again.
		kix = stack[sp].kix + 1;
		goto ascend;
	}
error:
	rcu_read_unlock();
	return (key_ref_t)ERR_PTR(err);
found:
	// The reference must be taken inside the read section: until it ends, the list's own reference
	// keeps the key alive even if it is unlinked meanwhile.
	atomic_inc(&key->usage);
	rcu_read_unlock();
	return make_key_ref(key, possessed);
}

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
	if (!type->match)
		return (key_ref_t)ERR_PTR(-ENOKEY);
	return keyring_search_aux(keyring, current, type, description, type->match);
}
EXPORT_SYMBOL(keyring_search);

// Looks only at direct links and does not descend. Revoked keys are passed over, but expiry and
// the negative flag are not tested, so callers may receive such keys. A type without a match
// method accepts its first permitted key.
key_ref_t keyring_search_one(key_ref_t keyring_ref, const struct key_type *ktype, const char *description,
			       key_perm_t perm)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	unsigned long possessed = is_key_possessed(keyring_ref);
	rcu_read_lock();
	struct keyring_list *klist = keyring_list_of(keyring);
	if (klist) {
		for (int loop = 0; loop < klist->nkeys; loop++) {
			struct key *key = klist->keys[loop];
			if (key->type == ktype && (!key->type->match || key->type->match(key, description)) &&
			    key_task_permission(make_key_ref(key, possessed), current, perm) == 0 &&
			    !test_bit(KEY_FLAG_REVOKED, &key->flags)) {
				atomic_inc(&key->usage);
				rcu_read_unlock();
				return make_key_ref(key, possessed);
			}
		}
	}
	rcu_read_unlock();
	return (key_ref_t)ERR_PTR(-ENOKEY);
}

struct key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
	if (!name)
		return (struct key *)ERR_PTR(-EINVAL);
	struct list_head *bucket = &keyring_name_hash[keyring_hash(name)];
	struct key *found = (struct key *)ERR_PTR(-ENOKEY);
	read_lock(&keyring_name_lock);
	if (bucket->next) {
		struct key *keyring;
		list_for_each_entry(keyring, bucket, type_data.link) {
			// The description cannot be null here, as only keyrings that have one are added to a
			// bucket.
			if (test_bit(KEY_FLAG_REVOKED, &keyring->flags) || strcmp(keyring->description, name) != 0)
				continue;
			if (!skip_perm_check &&
			    key_task_permission(make_key_ref(keyring, 0), current, KEY_SEARCH) < 0)
				continue;
			// Skip one already on its way to destruction.
			if (atomic_inc_not_zero(&keyring->usage)) {
				found = keyring;
				break;
			}
		}
	}
	read_unlock(&keyring_name_lock);
	return found;
}

// -EDEADLK when linking subtree into a would close a cycle, -ELOOP when
// the check runs too deep.
static int keyring_detect_cycle(struct key *A, struct key *B)
{
	struct {
		struct keyring_list *keylist;
		int kix;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	int sp = 0, kix, ret;
	struct key *subtree = B;
	struct keyring_list *keylist;
	rcu_read_lock();
	// Linking a keyring into itself is the shortest cycle, and the walk below would not notice it
	// when B is empty.
	if (A == B)
		goto cycle;
descend:
	if (test_bit(KEY_FLAG_REVOKED, &subtree->flags))
		goto not_this_keyring;
	keylist = keyring_list_of(subtree);
	if (!keylist)
		goto not_this_keyring;
	kix = 0;
ascend:
	for (; kix < keylist->nkeys; kix++) {
		struct key *key = keylist->keys[kix];
		if (key == A)
			goto cycle;
		if (key->type != &key_type_keyring)
			continue;
		// Unlike the search, this cannot skip a deep branch, because a cycle might be hidden in
		// it; the link is refused instead.
		if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
			ret = -ELOOP;
			goto out;
		}
		stack[sp].keylist = keylist;
		stack[sp].kix = kix;
		sp++;
		subtree = key;
		goto descend;
	}
not_this_keyring:
	if (sp > 0) {
		sp--;
		keylist = stack[sp].keylist;
		kix = stack[sp].kix + 1;
		goto ascend;
	}
	ret = 0;
	goto out;
cycle:
	ret = -EDEADLK;
out:
	rcu_read_unlock();
	return ret;
}

// The caller must hold keyring->sem for writing, as key_link does. A key of the same type and
// description is replaced; otherwise the link is added.
int key_link_locked(struct key *keyring, struct key *key)
{
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		return -EKEYREVOKED;
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;

	// Each link holds only its own keyring's sem, so linking X into Y and Y into X at once could
	// both pass the cycle check. This global semaphore makes check and link one step.
	down_write(&keyring_serialise_link_sem);
	int ret = 0;
	struct keyring_list *klist = (struct keyring_list *)keyring->payload.data, *nklist;
	if (key->type == &key_type_keyring) {
		ret = keyring_detect_cycle(keyring, key);
		if (ret < 0)
			goto out;
	}
	if (klist) {
		for (int loop = klist->nkeys - 1; loop >= 0; loop--) {
			struct key *old = klist->keys[loop];
			if (old->type != key->type || strcmp(old->description, key->description) != 0)
				continue;
			size_t size = sizeof(*klist) + sizeof(struct key *) * klist->maxkeys;
			ret = -ENOMEM;
			nklist = (struct keyring_list *)kmalloc(size, GFP_KERNEL);
			if (!nklist)
				goto out;
			// The copy takes over the old list's references apart from the displaced slot, which
			// gets a new one for key. Hence the callback puts only delkey. The number of links is
			// unchanged, so no quota is reserved.
			memcpy(nklist, klist, size);
			nklist->keys[loop] = key_get(key);
			rcu_assign_pointer(keyring->payload.data, nklist);
			klist->delkey = (u16)loop;
			call_rcu(&klist->rcu, keyring_unlink_rcu);
			ret = 0;
			goto out;
		}
	}

	// Quota is reserved before the list changes; if the larger list cannot be made, undo gives the
	// amount back.
	ret = key_payload_reserve(keyring, keyring->datalen + KEYQUOTA_LINK_BYTES);
	if (ret < 0)
		goto out;

	if (klist && klist->nkeys < klist->maxkeys) {
		// The slot is filled before the count grows, so that the new count is not published ahead
		// of its pointer.
		klist->keys[klist->nkeys] = key_get(key);
		__atomic_thread_fence(__ATOMIC_RELEASE);
		klist->nkeys++;
		__atomic_thread_fence(__ATOMIC_RELEASE);
	} else {
		// Capacity grows by four: a full list of 4 is replaced by one of 8. The result must also
		// fit the 16-bit maxkeys.
		unsigned max = klist ? klist->maxkeys + 4u : 4u;
		ret = -ENFILE;
		if (max > 0xffff || max > KEYRING_MAX_SLOTS)
			goto undo;
		ret = -ENOMEM;
		nklist = (struct keyring_list *)kmalloc(sizeof(*nklist) + sizeof(struct key *) * max, GFP_KERNEL);
		if (!nklist)
			goto undo;
		nklist->maxkeys = (u16)max;
		nklist->nkeys = 0;
		nklist->delkey = 0;
		if (klist) {
			nklist->nkeys = klist->nkeys;
			memcpy(nklist->keys, klist->keys, sizeof(struct key *) * klist->nkeys);
		}
		// The copied pointers keep their existing references; only the added key needs a new one.
		nklist->keys[nklist->nkeys++] = key_get(key);
		rcu_assign_pointer(keyring->payload.data, nklist);
		if (klist)
			call_rcu(&klist->rcu, keyring_free_rcu);
	}
	ret = 0;
	goto out;
undo:
	(void)key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
out:
	up_write(&keyring_serialise_link_sem);
	return ret;
}

int key_link(struct key *keyring, struct key *key)
{
	down_write(&keyring->sem);
	int ret = key_link_locked(keyring, key);
	up_write(&keyring->sem);
	return ret;
}
EXPORT_SYMBOL(key_link);

int key_unlink(struct key *keyring, struct key *key)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	int ret = -ENOENT;
	auto *klist = (struct keyring_list *)keyring->payload.data;
	if (klist) {
		for (int loop = 0; loop < klist->nkeys; loop++) {
			if (klist->keys[loop] != key)
				continue;
			// Removal builds a new list, since closing the gap in place would disturb running
			// searches. If the allocation fails, the link stays.
			ret = -ENOMEM;
			auto *nklist = (struct keyring_list *)kmalloc(
				sizeof(*klist) + sizeof(struct key *) * klist->maxkeys, GFP_KERNEL);
			if (!nklist)
				break;
			nklist->maxkeys = klist->maxkeys;
			nklist->nkeys = (u16)(klist->nkeys - 1);
			nklist->delkey = 0;
			// Copies the slots on both sides of the gap: removing index 1 of 4 copies one pointer,
			// then 4 - 1 - 1 = 2 pointers into slot 1 onwards.
			memcpy(nklist->keys, klist->keys, sizeof(struct key *) * loop);
			memcpy(nklist->keys + loop, klist->keys + loop + 1,
			       sizeof(struct key *) * (klist->nkeys - loop - 1));
			(void)key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
			rcu_assign_pointer(keyring->payload.data, nklist);
			// delkey is an index into the old list, whose callback drops the removed key's
			// reference once earlier readers are done.
			klist->delkey = (u16)loop;
			call_rcu(&klist->rcu, keyring_unlink_rcu);
			ret = 0;
			break;
		}
	}
	up_write(&keyring->sem);
	return ret;
}
EXPORT_SYMBOL(key_unlink);

int keyring_clear(struct key *keyring)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	auto *klist = (struct keyring_list *)keyring->payload.data;
	if (klist) {
		(void)key_payload_reserve(keyring, sizeof(struct keyring_list));
		rcu_assign_pointer(keyring->payload.data, nullptr);
	}
	up_write(&keyring->sem);
	// Once unpublished under the sem, the list is out of reach of other writers, so it can be
	// queued after unlocking. Clearing an empty keyring succeeds and does nothing.
	if (klist)
		call_rcu(&klist->rcu, keyring_clear_rcu);
	return 0;
}
EXPORT_SYMBOL(keyring_clear);
EXTERN_C_END
