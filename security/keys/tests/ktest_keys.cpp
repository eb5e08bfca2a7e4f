// The key store in the running kernel: a withdrawn type leaves dead keys
// that no lookup finds, and destroying a key gives its owner's quota back.
#include <quarn/ktest.h>
#include <quarn/key.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/bitops.h>
#include <quarn/workqueue.h>

namespace {

// Counts the probe_destroy calls that saw an instantiated payload; the test zeroes it before
// withdrawing the type and checks it twice afterwards.
int destroyed;
int probe_instantiate(struct key *key, const void *data, size_t datalen)
{
	// A recognisable value, so that probe_destroy can tell an instantiated payload from one never
	// set or since overwritten.
	key->payload.value = 0x1234;
	return 0;
}
int probe_match(const struct key *key, const void *desc) { return 1; }
void probe_destroy(struct key *key)
{
	if (key->payload.value == 0x1234)
		destroyed++;
}

struct key_type probe_type = {
	.name = "ktest_probe",
	.instantiate = probe_instantiate,
	.match = probe_match,
	.destroy = probe_destroy,
};

void unregistered_type_leaves_dead_keys(struct ktest *t)
{
	KEXPECT_EQ(t, register_key_type(&probe_type), 0);
	KEXPECT_EQ(t, register_key_type(&probe_type), -EEXIST);
	struct key *key = key_alloc(&probe_type, "probe", 0, 0, current, KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(t, !IS_ERR(key));
	if (IS_ERR(key))
		return;
	KEXPECT_EQ(t, key_instantiate_and_link(key, nullptr, 0, nullptr, nullptr), 0);
	// A key is instantiated once; the second try must leave it alone and report it busy.
	KEXPECT_EQ(t, key_instantiate_and_link(key, nullptr, 0, nullptr, nullptr), -EBUSY);
	struct key *found = key_lookup(key->serial);
	KEXPECT(t, found == key);
	// A successful lookup holds its own reference, so it is dropped here while the one from
	// key_alloc lasts until the end of the test.
	if (!IS_ERR(found))
		key_put(found);

	destroyed = 0;
	unregister_key_type(&probe_type);
	KEXPECT_EQ(t, destroyed, 1);
	KEXPECT(t, key->type == &key_type_dead);
	KEXPECT(t, test_bit(KEY_FLAG_DEAD, &key->flags));
	// The test still holds its reference, so the serial fails to resolve because the key is dead,
	// not because it was freed.
	KEXPECT_EQ(t, PTR_ERR(key_lookup(key->serial)), -ENOKEY);
	struct key_type *ktype = key_type_lookup("ktest_probe");
	KEXPECT_EQ(t, PTR_ERR(ktype), -ENOKEY);
	key_put(key);
	flush_scheduled_work();
	// Still 1: the key's type is now key_type_dead, so its final teardown does not reach
	// probe_destroy again.
	KEXPECT_EQ(t, destroyed, 1);
}

void cleanup_returns_the_quota(struct ktest *t)
{
	struct key_user *user = key_user_lookup(4242);
	KEXPECT(t, user != nullptr);
	if (!user)
		return;
	// Taken as a baseline, since the checks compare differences and the user may already have
	// keys.
	int qnkeys = user->qnkeys, qnbytes = user->qnbytes, nkeys = atomic_read(&user->nkeys);
	// A 10-character description of the user type charges 11 bytes, then the payload.
	struct key *key = key_alloc(&key_type_user, "0123456789", 4242, 4242, current, KEY_POS_ALL, 0);
	KEXPECT(t, !IS_ERR(key));
	if (IS_ERR(key)) {
		key_user_put(user);
		return;
	}
	KEXPECT_EQ(t, user->qnkeys, qnkeys + 1);
	KEXPECT_EQ(t, user->qnbytes, qnbytes + 11);
	KEXPECT_EQ(t, key_instantiate_and_link(key, "abc", 3, nullptr, nullptr), 0);
	// 11 bytes for the description plus 3 for abc makes 14.
	KEXPECT_EQ(t, user->qnbytes, qnbytes + 14);
	KEXPECT_EQ(t, atomic_read(&user->nkeys), nkeys + 1);
	key_put(key);
	// Final teardown runs from the work queue, so the counters are compared after it has been
	// flushed.
	flush_scheduled_work();
	KEXPECT_EQ(t, user->qnkeys, qnkeys);
	KEXPECT_EQ(t, user->qnbytes, qnbytes);
	KEXPECT_EQ(t, atomic_read(&user->nkeys), nkeys);
	key_user_put(user);
}

int made_instantiate(struct key *key, const void *data, size_t datalen) { return 0; }
int made_by_actor(struct key_construction *cons, const char *op, void *aux)
{
	// Plays the part of the helper: it instantiates the key at once, inside the request, and
	// passes the result on through complete_request_key.
	int ret = key_instantiate_and_link(cons->key, nullptr, 0, nullptr, cons->authkey);
	complete_request_key(cons, ret);
	return ret;
}

struct key_type made_type = {
	.name = "ktest_made",
	.instantiate = made_instantiate,
	.match = probe_match,
	.request_key = made_by_actor,
};

// A destination that refuses the link does not cost the requester its key.
void request_into_a_refusing_keyring_still_constructs(struct ktest *t)
{
	struct key *dest = keyring_alloc("ktest_dest", 0, 0, current, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KEXPECT(t, !IS_ERR(dest));
	if (IS_ERR(dest))
		return;
	// A revoked keyring refuses new links, which is the failure the request has to survive.
	key_revoke(dest);
	struct key *key = request_key_and_link(&made_type, "wanted", "info", 4, nullptr, dest, KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(t, !IS_ERR(key));
	if (!IS_ERR(key)) {
		KEXPECT(t, test_bit(KEY_FLAG_INSTANTIATED, &key->flags));
		KEXPECT(t, !test_bit(KEY_FLAG_NEGATIVE, &key->flags));
		KEXPECT(t, !test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags));
		key_revoke(key);
		key_put(key);
	}
	key_put(dest);
	flush_scheduled_work();
}

} // namespace

KTEST_SUITE(keys, "keys", KTEST_LATE,
	    {"an unregistered type's keys are dead and not found", unregistered_type_leaves_dead_keys},
	    {"destroying a key gives its owner's quota back", cleanup_returns_the_quota},
	    {"a request into a refusing keyring still makes the key", request_into_a_refusing_keyring_still_constructs});
