// Sequential text files: an owner's record iterator turned into a readable,
// seekable file through one growing buffer.
#include <quarn/seq_file.h>
#include <quarn/fs.h>
#include <quarn/bitmap.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/page.h>
#include <quarn/user_ptr.h>
#include <quarn/dcache.h>
#include "vfs_internal.h"
#include <stdarg.h>

static struct seq_file *seq_of(struct file *file) { return static_cast<struct seq_file *>(file->private_data); }

extern "C" int seq_open(struct file *file, const struct seq_operations *op)
{
	struct seq_file *p = seq_of(file);
	if (!p) {
		p = static_cast<struct seq_file *>(kmalloc(sizeof(*p), GFP_KERNEL));
		if (!p)
			return -ENOMEM;
		file->private_data = p;
	}
	memset(p, 0, sizeof(*p));
	mutex_init(&p->lock);
	p->op = op;
	// Reading at an explicit position works (it re-renders); writing
	// there means nothing for generated text.
	file->f_version = 0;
	file->f_mode &= ~FILE_MODE_PWRITE;
	return 0;
}

// Renders records from the first until offset is reached, leaving the
// rest of the record that holds it waiting in the buffer. -EAGAIN: the
// buffer was doubled, so the caller walks again.
static int traverse(struct seq_file *m, s64 offset)
{
	s64 pos = 0, index = 0;
	int error = 0;
	m->version = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf) {
		m->buf = static_cast<char *>(kmalloc(m->size = PAGE_SIZE, GFP_KERNEL));
		if (!m->buf)
			return -ENOMEM;
	}
	void *p = m->op->start(m, &index);
	while (p) {
		// An iterator's error is the walk's result, not its end.
		if (IS_ERR(p)) {
			error = (int)PTR_ERR(p);
			break;
		}
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (m->count == m->size)
			goto overflow;
		if (pos + (s64)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += (s64)m->count;
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	m->op->stop(m, p);
	m->index = index;
	return error;

overflow:
	m->op->stop(m, p);
	kfree(m->buf);
	m->buf = static_cast<char *>(kmalloc(m->size <<= 1, GFP_KERNEL));
	return m->buf ? -EAGAIN : -ENOMEM;
}

static void forget_position(struct seq_file *m)
{
	m->read_pos = 0;
	m->version = 0;
	m->index = 0;
	m->count = 0;
}

// Renders records from m->index on until one shows, the buffer doubled
// until that record fits whole. *filled is set with the iterator still
// open at *pp and *pos when one did; otherwise the iterator is stopped
// (the buffer left empty) and the result is the last show's or the
// iterator's, or -ENOMEM.
static long render_first_record(struct seq_file *m, s64 *pos, void **pp, bool *filled)
{
	long err = 0;
	m->from = 0;
	*pos = m->index;
	void *p = m->op->start(m, pos);
	for (;;) {
		if (!p)
			break;
		// A failing iterator is reported, not taken for the end.
		if (IS_ERR(p)) {
			err = PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err)
			m->count = 0;
		if (!m->count) {
			p = m->op->next(m, p, pos);
			m->index = *pos;
			continue;
		}
		if (m->count < m->size) {
			*pp = p;
			*filled = true;
			return err;
		}
		m->op->stop(m, p);
		kfree(m->buf);
		m->buf = static_cast<char *>(kmalloc(m->size <<= 1, GFP_KERNEL));
		if (!m->buf)
			return -ENOMEM;
		m->count = 0;
		m->version = 0;
		*pos = m->index;
		p = m->op->start(m, pos);
	}
	m->op->stop(m, p);
	m->count = 0;
	return err;
}

// Renders more records behind the first, as long as they fit whole and
// the reader wants them (size bytes), then stops the iterator at p.
// *pos is the last record's that is in the buffer. 0 or the error.
static long fill_more_records(struct seq_file *m, s64 *pos, void *p, size_t size)
{
	long err = 0;
	while (m->count < size) {
		size_t offs = m->count;
		s64 next = *pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			err = PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (m->count == m->size || err) {
			m->count = offs;
			// A skipped record does not end the filling.
			if (err <= 0)
				break;
			err = 0;
		}
		*pos = next;
	}
	m->op->stop(m, p);
	return err;
}

extern "C" ssize_t seq_read(struct file *file, char *buf, size_t size, s64 *ppos)
{
	struct seq_file *m = seq_of(file);
	size_t copied = 0;
	long err = 0;
	s64 pos;
	void *p;
	mutex_guard g(m->lock);

	// The caller may have moved the position (pread, a seek elsewhere).
	if (*ppos != m->read_pos) {
		m->read_pos = *ppos;
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			forget_position(m);
			goto done;
		}
	}
	m->version = file->f_version;
	if (!m->buf) {
		m->buf = static_cast<char *>(kmalloc(m->size = PAGE_SIZE, GFP_KERNEL));
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
	}
	// What the last read rendered and left behind.
	if (m->count) {
		size_t n = m->count < size ? m->count : size;
		if (copy_to_user(buf, m->buf + m->from, n)) {
			err = -EFAULT;
			goto done;
		}
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!m->count)
			m->index++;
		if (!size)
			goto done;
	}
	{
		bool filled = false;
		err = render_first_record(m, &pos, &p, &filled);
		if (!filled)
			goto done;
	}
	err = fill_more_records(m, &pos, p, size);
	{
		size_t n = m->count < size ? m->count : size;
		if (copy_to_user(buf, m->buf, n)) {
			err = -EFAULT;
			goto done;
		}
		copied += n;
		m->count -= n;
		if (m->count)
			m->from = n;
		else
			pos++;
		m->index = pos;
	}

done:
	file->f_version = m->version;
	if (!copied)
		return err;
	*ppos += (s64)copied;
	m->read_pos += (s64)copied;
	return (ssize_t)copied;
}

extern "C" s64 seq_lseek(struct file *file, s64 offset, int whence)
{
	struct seq_file *m = seq_of(file);
	mutex_guard g(m->lock);
	m->version = file->f_version;
	s64 ret = -EINVAL;
	switch (whence) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset < 0)
			break;
		ret = offset;
		if (offset != m->read_pos) {
			int err;
			while ((err = traverse(m, offset)) == -EAGAIN)
				;
			if (err) {
				file->f_pos = 0;
				forget_position(m);
				ret = err;
			} else {
				m->read_pos = offset;
				file->f_pos = offset;
			}
		}
	}
	file->f_version = m->version;
	return ret;
}

extern "C" int seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = seq_of(file);
	kfree(m->buf);
	kfree(m);
	return 0;
}

extern "C" void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(file, op) < 0) {
		kfree(priv);
		return nullptr;
	}
	seq_of(file)->priv = priv;
	return priv;
}

extern "C" int seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

extern "C" int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *m = seq_of(file);
	kfree(m->priv);
	m->priv = nullptr;
	return seq_release(inode, file);
}

static void *single_seq_start(struct seq_file *m, s64 *pos) { return *pos ? nullptr : (void *)1; }
static void *single_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	++*pos;
	return nullptr;
}
static void single_seq_stop(struct seq_file *m, void *v) {}

extern "C" int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
	if (!op)
		return -ENOMEM;
	*op = {.start = single_seq_start, .stop = single_seq_stop, .next = single_seq_next, .show = show};
	int res = seq_open(file, op);
	if (res == 0)
		seq_of(file)->priv = data;
	else
		kfree(op);
	return res;
}

extern "C" int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = seq_of(file)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

// The printing helpers share one rule: output that does not fit whole
// marks the buffer full, so the read loop renders the record again in a
// larger one.
static int seq_overflow(struct seq_file *m)
{
	m->count = m->size;
	return -1;
}

extern "C" int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		if (m->count + len < m->size) {
			m->count += len;
			return 0;
		}
	}
	return seq_overflow(m);
}

extern "C" int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = seq_vprintf(m, fmt, args);
	va_end(args);
	return ret;
}

extern "C" int seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, s, len);
		m->count += len;
		return 0;
	}
	return seq_overflow(m);
}

extern "C" int seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

extern "C" int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p = m->buf + m->count;
	char c;
	for (; (c = *s) != '\0' && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		if (end - p < 4)
			return seq_overflow(m);
		*p++ = '\\';
		*p++ = (char)('0' + (((unsigned char)c & 0300) >> 6));
		*p++ = (char)('0' + (((unsigned char)c & 070) >> 3));
		*p++ = (char)('0' + ((unsigned char)c & 07));
	}
	// Characters left over fill the buffer to its end, which is an
	// overflow for the read loop all the same.
	m->count = (size_t)(p - m->buf);
	return 0;
}

extern "C" char *seq_path_escape(char *s, char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + (((unsigned char)c & 0300) >> 6));
			*s++ = (char)('0' + (((unsigned char)c & 070) >> 3));
			*s++ = (char)('0' + ((unsigned char)c & 07));
		}
	}
	return nullptr;
}

// The path renderers write at the end of the free part of the buffer; the
// text is escaped forward from the free part's start. Either failing marks
// the buffer full, so the record is rendered again in a larger one.
static int seq_escape_rendered(struct seq_file *m, char *rendered, const char *esc)
{
	char *start = m->buf + m->count;
	char *end = IS_ERR(rendered) ? nullptr : seq_path_escape(start, rendered, esc);
	if (!end) {
		m->count = m->size;
		return -1;
	}
	m->count = (size_t)(end - m->buf);
	return (int)(end - start);
}

extern "C" int seq_path(struct seq_file *m, struct path *path, const char *esc)
{
	if (m->count >= m->size)
		return seq_overflow(m);
	return seq_escape_rendered(m, d_path(path, m->buf + m->count, (int)(m->size - m->count)), esc);
}

extern "C" int seq_path_under_root(struct seq_file *m, struct path *path, struct path *root, const char *esc)
{
	if (m->count >= m->size) {
		seq_overflow(m);
		return -ENAMETOOLONG;
	}
	spin_lock(&dcache_lock);
	char *p = dcache_render_path(path->dentry, path->mnt, root, m->buf + m->count, (int)(m->size - m->count));
	spin_unlock(&dcache_lock);
	if (IS_ERR(p)) {
		seq_overflow(m);
		return (int)PTR_ERR(p);
	}
	return seq_escape_rendered(m, p, esc) < 0 ? -ENAMETOOLONG : 0;
}

extern "C" int seq_dentry_path(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	if (m->count >= m->size)
		return seq_overflow(m);
	return seq_escape_rendered(m, dentry_path_in_fs(dentry, m->buf + m->count, (int)(m->size - m->count)), esc);
}

extern "C" int seq_print_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
	if (m->count < m->size) {
		int len = bitmap_scnprintf(m->buf + m->count, (unsigned int)(m->size - m->count), bits, (int)nr_bits);
		if (m->count + len < m->size) {
			m->count += len;
			return 0;
		}
	}
	return seq_overflow(m);
}

extern "C" struct list_head *seq_list_start(struct list_head *head, s64 pos)
{
	for (struct list_head *lh = head->next; lh != head; lh = lh->next)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

extern "C" struct list_head *seq_list_start_head(struct list_head *head, s64 pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

extern "C" struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos)
{
	struct list_head *lh = static_cast<struct list_head *>(v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}
