// Pseudo-terminal pairs through their device files: /dev/ptmx and the
// devpts slaves, the slave lock, room, hangup of the slave when the master
// goes, the read timer and the pair limit.
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/poll.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <asm/processor.h>
#include <quarn/kernel.h>
#include <quarn/namei.h>
#include "../../../fs/tests/ktest_case_tree.h"

namespace {

// An open terminal file; the cases open their nodes by name in their own
// tree, where the suite mounts devpts at "pts".
struct term_file {
	struct file *file = nullptr;

	int open_path(const char *path, unsigned int flags = 0)
	{
		struct file *f = filp_open(path, (int)(flags | O_RDWR | O_NOCTTY), 0);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		file = f;
		return 0;
	}
	int ptmx(unsigned int flags = 0) { return open_path("ptmx", flags); }
	int slave(unsigned int index, unsigned int flags = 0)
	{
		char path[24];
		snprintf(path, sizeof(path), "pts/%u", index);
		return open_path(path, flags);
	}
	void close()
	{
		if (file)
			(void)filp_close(file, current->files);
		file = nullptr;
	}
	~term_file() { close(); }
	long ioctl(unsigned int cmd, void *arg) { return file->f_op->unlocked_ioctl(file, cmd, (unsigned long)arg); }
	long read(void *buf, size_t n) { return file->f_op->read(file, (char *)buf, n, &file->f_pos); }
	long write(const void *buf, size_t n) { return file->f_op->write(file, (const char *)buf, n, &file->f_pos); }
	void set_nonblock() { file->f_flags |= O_NONBLOCK; }
	unsigned int index()
	{
		unsigned int n = ~0u;
		return ioctl(TIOCGPTN, &n) ? ~0u : n;
	}
	long unlock()
	{
		int zero = 0;
		return ioctl(TIOCSPTLCK, &zero);
	}
};

int make_node(struct dentry *dir, const char *name, int mode, u32 dev)
{
	struct inode *inode = dir->d_inode;
	mutex_guard g(inode->i_mutex);
	struct dentry *d = lookup_one_unchecked(name, dir);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	int err = S_ISDIR(mode) ? inode->i_op->mkdir(inode, d, mode & 07777) : inode->i_op->mknod(inode, d, mode, dev);
	dput(d);
	return err;
}

// The case's tree: /dev-like nodes and devpts mounted at "pts" with the
// given options.
struct pty_tree : ktest_case_tree {
	bool ready = false;
	explicit pty_tree(struct ktest *t, char *options = nullptr, int want = 0) : ktest_case_tree(t, "ktest_pty")
	{
		if (!ok)
			return;
		KEXPECT_EQ(t, make_node(root(), "ptmx", S_IFCHR | 0666, MKDEV(TTYAUX_MAJOR, 2)), 0);
		KEXPECT_EQ(t, make_node(root(), "ptyp0", S_IFCHR | 0666, MKDEV(2, 0)), 0);
		KEXPECT_EQ(t, make_node(root(), "ttyp0", S_IFCHR | 0666, MKDEV(3, 0)), 0);
		KEXPECT_EQ(t, make_node(root(), "pts", S_IFDIR | 0755, 0), 0);
		struct dentry *pts = lookup_one_unchecked("pts", root());
		if (IS_ERR(pts))
			return;
		struct path at = {mnt, pts};
		char type[] = "devpts";
		int err = mount_new(&at, type, 0, 0, type, options);
		KEXPECT_EQ(t, err, want);
		dput(pts);
		ready = !err;
	}
};

// A fresh pair with its slave open, or the error on the way.
int open_pair(term_file &master, term_file &slave)
{
	if (int err = master.ptmx(); err)
		return err;
	if (long err = master.unlock(); err)
		return (int)err;
	return slave.slave(master.index());
}

// The same with the slave raw.
int open_raw_slave(term_file &master, term_file &slave, int vmin = 1, int vtime = 0)
{
	if (int err = open_pair(master, slave); err)
		return err;
	struct termios t;
	if (long err = slave.ioctl(TCGETS, &t); err)
		return (int)err;
	t.c_iflag = 0;
	t.c_oflag = 0;
	t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
	t.c_cc[VMIN] = (u8)vmin;
	t.c_cc[VTIME] = (u8)vtime;
	return (int)slave.ioctl(TCSETS, &t);
}

void pairs_get_the_lowest_free_index(struct ktest *t)
{
	term_file a, b, c;
	KEXPECT_EQ(t, a.ptmx(), 0);
	KEXPECT_EQ(t, b.ptmx(), 0);
	KEXPECT_EQ(t, a.index(), 0u);
	KEXPECT_EQ(t, b.index(), 1u);
	a.close();
	KEXPECT_EQ(t, c.ptmx(), 0);
	KEXPECT_EQ(t, c.index(), 0u);
}

void slave_stays_locked_until_the_master_unlocks(struct ktest *t)
{
	term_file m, s, none;
	KEXPECT_EQ(t, m.ptmx(), 0);
	KEXPECT_EQ(t, s.slave(m.index()), -EIO);
	KEXPECT_EQ(t, m.unlock(), 0l);
	KEXPECT_EQ(t, s.slave(m.index()), 0);
	// No pair behind an index that was never handed out.
	KEXPECT_EQ(t, none.slave(77), -ENOENT);
}

void master_write_stops_at_the_slaves_room(struct ktest *t)
{
	term_file m, s;
	KEXPECT_EQ(t, open_raw_slave(m, s), 0);
	static char buf[5000];
	memset(buf, 'p', sizeof(buf));
	m.set_nonblock();
	KEXPECT_EQ(t, m.write(buf, sizeof(buf)), 4095l);
	KEXPECT_EQ(t, m.write(buf, 1), (long)-EAGAIN);
	int queued = -1;
	KEXPECT_EQ(t, m.ioctl(TIOCOUTQ, &queued), 0l);
	KEXPECT_EQ(t, queued, 4095);
	s.set_nonblock();
	static char got[5000];
	KEXPECT_EQ(t, s.read(got, sizeof(got)), 4095l);
	KEXPECT(t, !memcmp(got, buf, 4095));
	// Reading made room again.
	KEXPECT_EQ(t, m.write(buf, 10), 10l);
	// A master reports its slave's input only once there is much of it.
	KEXPECT_EQ(t, m.ioctl(TIOCOUTQ, &queued), 0l);
	KEXPECT_EQ(t, queued, 0);
}

void legacy_master_opens_once(struct ktest *t)
{
	term_file a, b, s;
	KEXPECT_EQ(t, a.open_path("ptyp0"), 0);
	KEXPECT_EQ(t, b.open_path("ptyp0"), -EIO);
	KEXPECT_EQ(t, s.open_path("ttyp0"), 0);
	static const char hi[] = "hi\n";
	KEXPECT_EQ(t, a.write(hi, 3), 3l);
	char got[8] = {};
	KEXPECT_EQ(t, s.read(got, sizeof(got)), 3l);
	KEXPECT(t, !memcmp(got, hi, 3));
}

void master_close_hangs_the_slave_up(struct ktest *t)
{
	term_file m, s;
	KEXPECT_EQ(t, open_pair(m, s), 0);
	unsigned int index = m.index();
	m.close();
	char c;
	KEXPECT_EQ(t, s.read(&c, 1), 0l);
	KEXPECT_EQ(t, s.write("x", 1), (long)-EIO);
	KEXPECT_EQ(t, s.file->f_op->poll(s.file, nullptr), 349u);
	s.close();
	// The node went with the master: the index has no pair.
	KEXPECT_EQ(t, devpts_tty_lookup((int)index), nullptr);
}

void read_timer_without_minimum_returns_nothing(struct ktest *t)
{
	term_file m, s;
	KEXPECT_EQ(t, open_raw_slave(m, s, 0, 5), 0);
	char c;
	unsigned long start = jiffies;
	KEXPECT_EQ(t, s.read(&c, 1), 0l);
	// No upper bound: a loaded host may run the guest late.
	KEXPECT(t, (long)(jiffies - start) >= 500);
}

void pair_limit_refuses_the_next_pair(struct ktest *t)
{
	int saved = pty_index_limit;
	pty_index_limit = 8;
	term_file pairs[9];
	for (int i = 0; i < 8; i++)
		KEXPECT_EQ(t, pairs[i].ptmx(), 0);
	KEXPECT_EQ(t, pairs[8].ptmx(), -EIO);
	for (term_file &p : pairs)
		p.close();
	pty_index_limit = saved;
}

void flow_characters_hold_and_resume_output(struct ktest *t)
{
	term_file m, s;
	KEXPECT_EQ(t, open_pair(m, s), 0);
	s.set_nonblock();
	m.set_nonblock();
	char got[16];
	KEXPECT_EQ(t, m.write("\x13", 1), 1l);
	KEXPECT_EQ(t, s.write("x", 1), (long)-EAGAIN);
	KEXPECT_EQ(t, m.read(got, sizeof(got)), (long)-EAGAIN);
	KEXPECT_EQ(t, m.write("\x11", 1), 1l);
	KEXPECT_EQ(t, s.write("x", 1), 1l);
	KEXPECT_EQ(t, m.read(got, sizeof(got)), 1l);
	// Stopped by request, the line ignores START until restarted the same way.
	KEXPECT_EQ(t, s.ioctl(TCXONC, (void *)TCOOFF), 0l);
	KEXPECT_EQ(t, m.write("\x11", 1), 1l);
	KEXPECT_EQ(t, s.write("y", 1), (long)-EAGAIN);
	KEXPECT_EQ(t, s.ioctl(TCXONC, (void *)TCOON), 0l);
	KEXPECT_EQ(t, s.write("y", 1), 1l);
}

// The inodes of devpts, counted with nothing else touching them.
int devpts_inodes(struct super_block *sb)
{
	int n = 0;
	for (struct list_head *p = sb->s_inodes.next; p != &sb->s_inodes; p = p->next)
		n++;
	return n;
}

void a_taken_node_name_refuses_the_pair(struct ktest *t)
{
	term_file m;
	KEXPECT_EQ(t, m.ptmx(), 0);
	struct path pts;
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, user_in<char>("pts"), 0, &pts), 0);
	if (!pts.mnt)
		return;
	struct tty_struct *slave = ((struct tty_struct *)m.file->private_data)->link;
	int before = devpts_inodes(pts.mnt->mnt_sb);
	KEXPECT_EQ(t, devpts_pty_add(slave), -EEXIST);
	KEXPECT_EQ(t, devpts_inodes(pts.mnt->mnt_sb), before);
	KEXPECT_EQ(t, devpts_tty_lookup(slave->index), slave);
	path_put(&pts);
}

void mount_options_set_new_nodes_owner_and_mode(struct ktest *t)
{
	{
		char bad[] = "foo=1";
		ktest_capture_start();
		pty_tree refused(t, bad, -EINVAL);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "devpts: called with bogus options");
		KEXPECT(t, !refused.ready);
	}
	struct node_case {
		char *options;
		unsigned int mode, gid;
	};
	char opts[] = "mode=620,gid=5";
	// The second row also shows that a mount without options resets them.
	const node_case rows[] = {{opts, 0620, 5}, {nullptr, 0600, current->fsgid}};
	for (const node_case &r : rows) {
		pty_tree tree(t, r.options);
		if (!tree.ready)
			return;
		term_file m;
		KEXPECT_EQ(t, m.ptmx(), 0);
		char name[24];
		snprintf(name, sizeof(name), "pts/%u", m.index());
		struct path node;
		KEXPECT_EQ(t, user_path_at(AT_FDCWD, user_in<char>(name), 0, &node), 0);
		struct inode *inode = node.dentry ? node.dentry->d_inode : nullptr;
		KEXPECT(t, inode);
		if (inode) {
			KEXPECT_EQ(t, inode->i_mode, S_IFCHR | r.mode);
			KEXPECT_EQ(t, inode->i_gid, r.gid);
			KEXPECT_EQ(t, inode->i_rdev, MKDEV(136, m.index()));
			path_put(&node);
		}
	}
}

// Each case runs in a tree of its own.
template <void (*body)(struct ktest *)> void in_tree(struct ktest *t)
{
	pty_tree tree(t);
	if (tree.ready)
		body(t);
}

} // namespace

// For the bench suite: cycles per byte of a 1 KiB write to a master and
// its read back from the raw slave, one sample per round.
extern "C" int pty_byte_samples(struct ktest *t, u64 *samples, int runs)
{
	constexpr int block = 1024;
	static char out[block], in[block];
	pty_tree tree(t);
	if (!tree.ready)
		return 0;
	term_file m, s;
	if (int err = open_raw_slave(m, s); err) {
		ktest_fail(t, __FILE__, __LINE__, "pty pair: %d", err);
		return 0;
	}
	memset(out, 'b', sizeof(out));
	for (int i = 0; i < runs; i++) {
		u64 t0 = rdtsc();
		if (m.write(out, block) != block || s.read(in, block) != block) {
			ktest_fail(t, __FILE__, __LINE__, "pty round %d came short", i);
			return 0;
		}
		samples[i] = (rdtsc() - t0) / block;
	}
	return runs;
}

KTEST_SUITE(pty, "pty", KTEST_LATE,
	    {"pairs get the lowest free index", in_tree<pairs_get_the_lowest_free_index>},
	    {"slave stays locked until the master unlocks", in_tree<slave_stays_locked_until_the_master_unlocks>},
	    {"master write stops at the slave's room", in_tree<master_write_stops_at_the_slaves_room>},
	    {"legacy master opens once", in_tree<legacy_master_opens_once>},
	    {"master close hangs the slave up", in_tree<master_close_hangs_the_slave_up>},
	    {"read timer without minimum returns nothing", in_tree<read_timer_without_minimum_returns_nothing>},
	    {"pair limit refuses the next pair", in_tree<pair_limit_refuses_the_next_pair>},
	    {"flow characters hold and resume output", in_tree<flow_characters_hold_and_resume_output>},
	    {"a taken node name refuses the pair", in_tree<a_taken_node_name_refuses_the_pair>},
	    {"mount options set new nodes' owner and mode", mount_options_set_new_nodes_owner_and_mode});
