// The "user" key type: an opaque blob of 1 to 32767 bytes.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/seq_file.h>
#include <quarn/user_ptr.h>
#include <quarn/export.h>

// Stores a key's bytes, along with their length, in a heap copy that key->payload.data points to.
// Instantiate and update check the length first, which is why datalen fits the u16, and publish a
// finished copy with rcu_assign_pointer. Update and revoke replace the pointer and free the old
// copy after a grace period, so an RCU reader may finish with it.
static struct user_key_payload *user_payload_new(const void *data, size_t datalen)
{
	auto *upayload = (struct user_key_payload *)kmalloc(sizeof(struct user_key_payload) + datalen, GFP_KERNEL);
	if (!upayload)
		return nullptr;
	upayload->datalen = (u16)datalen;
	memcpy(upayload->data, data, datalen);
	return upayload;
}

static void user_payload_free_rcu(struct rcu_head *rcu) { kfree(container_of(rcu, struct user_key_payload, rcu)); }

EXTERN_C_BEGIN
int user_instantiate(struct key *key, const void *data, size_t datalen)
{
	if (datalen == 0 || datalen > 32767 || !data)
		return -EINVAL;
	int ret = key_payload_reserve(key, datalen);
	if (ret < 0)
		return ret;
	struct user_key_payload *upayload = user_payload_new(data, datalen);
	if (!upayload)
		return -ENOMEM;
	rcu_assign_pointer(key->payload.data, upayload);
	return 0;
}
EXPORT_SYMBOL(user_instantiate);

int user_update(struct key *key, const void *data, size_t datalen)
{
	if (datalen == 0 || datalen > 32767 || !data)
		return -EINVAL;
	// Copied before the reservation is changed, so a failed allocation leaves the old payload and
	// its charge as they were.
	struct user_key_payload *upayload = user_payload_new(data, datalen);
	if (!upayload)
		return -ENOMEM;
	int ret = key_payload_reserve(key, datalen);
	if (ret < 0) {
		kfree(upayload);
		return ret;
	}
	auto *zap = (struct user_key_payload *)key->payload.data;
	rcu_assign_pointer(key->payload.data, upayload);
	// 0 means no expiry: new contents do not inherit the old deadline.
	key->expiry = 0;
	// A key without a payload has nothing to free.
	if (zap)
		call_rcu(&zap->rcu, user_payload_free_rcu);
	return 0;
}
EXPORT_SYMBOL(user_update);

int user_match(const struct key *key, const void *description)
{
	return strcmp(key->description, (const char *)description) == 0;
}
EXPORT_SYMBOL(user_match);

void user_revoke(struct key *key)
{
	auto *upayload = (struct user_key_payload *)key->payload.data;
	(void)key_payload_reserve(key, 0); // shrinking never fails
	if (upayload) {
		// Readers arriving from now on find null, and user_read answers them with -ENOKEY.
		rcu_assign_pointer(key->payload.data, nullptr);
		call_rcu(&upayload->rcu, user_payload_free_rcu);
	}
}
EXPORT_SYMBOL(user_revoke);

// kfree accepts the null that user_revoke leaves behind.
void user_destroy(struct key *key) { kfree(key->payload.data); }
EXPORT_SYMBOL(user_destroy);

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	seq_printf(m, ": %u", key->datalen);
}
EXPORT_SYMBOL(user_describe);

long user_read(const struct key *key, user_out<char> buffer, size_t buflen)
{
	auto *upayload = (const struct user_key_payload *)rcu_dereference(key->payload.data);
	// A negative key never had a payload.
	if (!upayload)
		return -ENOKEY;
	// The full length is returned even when less is copied: with 10 bytes and a buflen of 4, 4 are
	// copied and 10 returned, so a caller can size its buffer.
	long ret = upayload->datalen;
	if (!buffer.is_null() && buflen > 0) {
		size_t n = buflen < upayload->datalen ? buflen : upayload->datalen;
		if (copy_to(buffer, (const char *)upayload->data, n))
			ret = -EFAULT;
	}
	return ret;
}
EXPORT_SYMBOL(user_read);

struct key_type key_type_user = {
	.name = "user",
	.def_datalen = 0,
	.instantiate = user_instantiate,
	.update = user_update,
	.match = user_match,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
	.link = LIST_HEAD_INIT(key_type_user.link),
};
EXPORT_SYMBOL(key_type_user);
EXTERN_C_END
