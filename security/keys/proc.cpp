// /proc/keys and /proc/key-users.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/proc_fs.h>
#include <quarn/time.h>
#include <quarn/bitops.h>

// Prints the key tree and the per-user key accounts as two read-only proc files through seq_file.
// A pass runs start, then show and next by turns, then stop; start takes the spinlock that guards
// the tree and stop releases it, so the whole pass runs with the lock held. The cursor is the tree
// node itself, and key_nth finds it again from the saved position at the next start.
static struct rb_node *key_nth(struct rb_root *root, s64 pos)
{
	struct rb_node *n = rb_first(root);
	while (n && pos-- > 0)
		n = rb_next(n);
	return n;
}

static void *proc_keys_start(struct seq_file *p, s64 *pos)
{
	// The lock is taken even when key_nth returns null, because seq_file calls stop after such a
	// start too. Position 2 walks two steps from the first node and so lands on the third key.
	spin_lock(&key_serial_lock);
	return key_nth(&key_serial_tree, *pos);
}

// Touches nothing but the node links, which lets the key-users table use it as well.
static void *proc_keys_next(struct seq_file *p, void *v, s64 *pos)
{
	(*pos)++;
	return rb_next((struct rb_node *)v);
}

static void proc_keys_stop(struct seq_file *p, void *v) { spin_unlock(&key_serial_lock); }

static int proc_keys_show(struct seq_file *m, void *v)
{
	struct key *key = rb_entry((struct rb_node *)v, struct key, serial_node);
	// A key the reader may not view is passed over without a line, and returning 0 lets the walk
	// go on.
	if (key_task_permission(make_key_ref(key, 0), current, KEY_VIEW) < 0)
		return 0;
	char xbuf[16];
	key_expiry_text(key->expiry, (long)get_seconds(), xbuf);
	// A set bit shows its letter and a clear one a dash: a key that is instantiated and in quota,
	// with the other four clear, prints I--Q--.
	auto flag = [key](int bit, char c) { return test_bit(bit, &key->flags) ? c : '-'; };
	seq_printf(m, "%08x %c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   flag(KEY_FLAG_INSTANTIATED, 'I'), flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
		   flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'), flag(KEY_FLAG_NEGATIVE, 'N'),
		   atomic_read(&key->usage), xbuf, key->perm, key->uid, key->gid, key->type->name);
	// Runs under key_serial_lock, a spinlock, so a type's describe must not sleep.
	if (key->type->describe)
		key->type->describe(key, m);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_keys_ops = {
	.start = proc_keys_start, .stop = proc_keys_stop, .next = proc_keys_next, .show = proc_keys_show};

static void *proc_key_users_start(struct seq_file *p, s64 *pos)
{
	spin_lock(&key_user_lock);
	return key_nth(&key_user_tree, *pos);
}

static void proc_key_users_stop(struct seq_file *p, void *v) { spin_unlock(&key_user_lock); }

static int proc_key_users_show(struct seq_file *m, void *v)
{
	auto *user = rb_entry((struct rb_node *)v, struct key_user, node);
	int maxkeys = user->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
	int maxbytes = user->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", user->uid, atomic_read(&user->usage),
		   atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys, maxkeys, user->qnbytes,
		   maxbytes);
	return 0;
}

static const struct seq_operations proc_key_users_ops = {
	.start = proc_key_users_start, .stop = proc_key_users_stop, .next = proc_keys_next, .show = proc_key_users_show};

static int proc_keys_open(struct inode *, struct file *file) { return seq_open(file, &proc_keys_ops); }
static int proc_key_users_open(struct inode *, struct file *file) { return seq_open(file, &proc_key_users_ops); }

static const struct file_operations proc_keys_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = proc_keys_open, .release = seq_release};
static const struct file_operations proc_key_users_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = proc_key_users_open, .release = seq_release};

static int __init key_proc_init(void)
{
	// The mode lets any user open the file; what a reader sees in it is decided key by key in
	// proc_keys_show.
	if (!proc_create("keys", 0444, nullptr, &proc_keys_fops))
		panic("Cannot create /proc/keys\n");
	if (!proc_create("key-users", 0444, nullptr, &proc_key_users_fops))
		panic("Cannot create /proc/key-users\n");
	return 0;
}
device_initcall(key_proc_init);
