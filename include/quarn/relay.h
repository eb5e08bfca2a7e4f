#pragma once
// Relay channels: per-processor buffers of fixed-size sub-buffers that
// kernel producers fill without locks and readers drain through a file
// per processor (read, poll, mmap).
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/kref.h>
#include <quarn/list.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/wait.h>

struct dentry;
struct file;
struct page;
struct relay_buffer;
struct relay_channel;

struct relay_callbacks {
	// 1: switch to subbuf; 0: refuse (the buffer is full).
	int (*on_subbuf_start)(struct relay_buffer *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
	void (*on_mapped)(struct relay_buffer *buf, struct file *filp);
	void (*on_unmapped)(struct relay_buffer *buf, struct file *filp);
	// Setting *single_buffer makes one buffer serve every processor.
	struct dentry *(*create_file)(const char *name, struct dentry *parent, int mode, struct relay_buffer *buf,
				      int *single_buffer);
	int (*remove_file)(struct dentry *dentry);
};

struct relay_buffer {
	void *area; // mapped_size bytes, virtually contiguous
	void *current_subbuf;
	// subbuf_size + 1: the last switch was refused
	size_t write_offset;
	size_t produced;
	size_t consumed;
	struct relay_channel *channel;
	struct wait_queue_head readers_wait;
	struct wheel_timer wake_timer; // producers never wake readers themselves
	struct dentry *file_entry;
	struct kref refs;
	struct page **page_list;
	unsigned int page_count;
	unsigned int finished;
	size_t *subbuf_padding;
	size_t last_padding;
	size_t consumed_bytes;
	unsigned int cpu;
};

struct relay_channel {
	u32 format_version;
	size_t subbuf_size;
	size_t subbuf_count;
	size_t mapped_size;
	struct relay_callbacks *callbacks;
	struct kref refs;
	void *client_data;
	size_t last_oversize;
	struct relay_buffer *cpu_buffers[NR_CPUS];
	int single_buffer;
	struct list_head channel_link;
	struct dentry *parent_dir;
	int has_file_name;
	char file_name_base[255];
};

EXTERN_C_BEGIN
extern const struct file_operations relay_file_operations;

struct relay_channel *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
				 size_t subbuf_count, struct relay_callbacks *cb, void *client_data);
void relay_close(struct relay_channel *chan);
void relay_flush(struct relay_channel *chan);
void relay_reset(struct relay_channel *chan);
size_t relay_switch_subbuf(struct relay_buffer *buf, size_t length);
void relay_subbufs_consumed(struct relay_channel *chan, unsigned int cpu, size_t count);
int relay_buf_full(struct relay_buffer *buf);
EXTERN_C_END

// Room for length bytes in the given buffer, or null when the item is
// dropped. The caller keeps the buffer's processor (interrupts off).
static inline void *relay_reserve_in(struct relay_buffer *buf, size_t length)
{
	if (unlikely(buf->write_offset + length > buf->channel->subbuf_size)) {
		if (!relay_switch_subbuf(buf, length))
			return nullptr;
	}
	void *at = static_cast<char *>(buf->current_subbuf) + buf->write_offset;
	buf->write_offset += length;
	return at;
}
