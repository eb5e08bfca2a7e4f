#pragma once
#include <stdarg.h>
// Files whose text is produced a record at a time by an iterator: the
// buffer grows until a record fits, and reads and seeks re-render from the
// first record when they land anywhere but where the last read stopped.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/mutex.h>
#include <quarn/list.h>

struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;

struct seq_file {
	char *buf; // none until a read or seek needs it
	size_t size; // 4096 at first, doubled on each overflow
	size_t from; // first byte in buf not yet copied out
	size_t count; // bytes waiting at from (while rendering: written so far)
	s64 index; // iterator position of the next record
	s64 read_pos; // the file offset that index, from and count stand for
	u64 version;
	struct mutex lock; // serialises reads and seeks of one open file
	const struct seq_operations *op;
	void *priv;
};

// show answers 0, a negated error, or a positive value to skip the record
// (its output is dropped). It must print the record from its start on every
// call: after an overflow the record is rendered again in a larger buffer.
struct seq_operations {
	void *(*start)(struct seq_file *m, s64 *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, s64 *pos);
	int (*show)(struct seq_file *m, void *v);
};

EXTERN_C_BEGIN
[[nodiscard]] int seq_open(struct file *file, const struct seq_operations *op);
int seq_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
[[nodiscard]] int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);
[[nodiscard]] int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data);
int single_release(struct inode *inode, struct file *file);

[[nodiscard]] ssize_t seq_read(struct file *file, char *buf, size_t size, s64 *ppos);
[[nodiscard]] s64 seq_lseek(struct file *file, s64 offset, int whence);

// 0, or -1 when the output did not fit (the buffer is then marked full).
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_puts(struct seq_file *m, const char *s);
int seq_putc(struct seq_file *m, char c);
int seq_escape(struct seq_file *m, const char *s, const char *esc);
int seq_print_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits);
char *seq_path_escape(char *s, char *p, const char *esc);
int seq_path(struct seq_file *m, struct path *path, const char *esc);
int seq_path_under_root(struct seq_file *m, struct path *path, struct path *root, const char *esc);
int seq_dentry_path(struct seq_file *m, struct dentry *dentry, const char *esc);

struct list_head *seq_list_start(struct list_head *head, s64 pos);
struct list_head *seq_list_start_head(struct list_head *head, s64 pos);
struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos);
EXTERN_C_END
