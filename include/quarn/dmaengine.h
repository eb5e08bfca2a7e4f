#pragma once
// The DMA engine: memory-to-memory copy engines (providers, each a DMA
// device with channels) lent to kernel clients that want copies done by
// hardware, and the pinning of user buffers such copies write into.
#include <quarn/completion.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/kref.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>
#include <quarn/spinlock.h>

struct page;
struct iovec;

// Transaction kinds (bits of a capability mask); bits 2-4, 6 and 8 are
// left for kinds no provider here uses.
enum dma_transaction_type {
	DMA_MEMCPY = 0,
	DMA_XOR = 1,
	DMA_ZERO_SUM = 5,
	DMA_MEMSET = 7,
	DMA_INTERRUPT = 9,
	DMA_SLAVE = 10,
	DMA_TX_TYPE_END = 11,
};
typedef struct {
	unsigned long bits[1];
} dma_cap_mask_t;
static inline void dma_cap_set(enum dma_transaction_type t, dma_cap_mask_t *m) { m->bits[0] |= 1ul << t; }
static inline int dma_has_cap(enum dma_transaction_type t, dma_cap_mask_t m) { return !!(m.bits[0] & (1ul << t)); }

typedef s32 dma_cookie_t;

enum dma_status {
	DMA_SUCCESS = 0,
	DMA_IN_PROGRESS = 1,
	DMA_ERROR = 2,
};

enum dma_chan_event {
	DMA_CHAN_AVAILABLE = 2,
	DMA_CHAN_REMOVED = 3,
};

enum dma_client_answer {
	DMA_CLIENT_TAKE = 0,
	DMA_CLIENT_PASS = 1,
	DMA_CLIENT_STOP = 2,
};

#define DMA_COPY_FLAGS 2 // the descriptor's flags the copies pass

struct dma_chan_percpu {
	long refcount; // may go negative on one processor; only the sum counts
	unsigned long memcpy_count;
	unsigned long bytes_transferred;
};

struct dma_device;
struct dma_chan {
	struct dma_device *device;
	int chan_id;
	struct device dev; // class "dma"
	struct kref refcount;
	int slow_ref;
	struct rcu_head rcu;
	struct list_head device_node;
	struct dma_chan_percpu *local; // one per processor
	int client_count;
};

struct dma_client;
typedef enum dma_client_answer (*dma_event_callback)(struct dma_client *client, struct dma_chan *chan,
						      enum dma_chan_event state);

struct dma_slave {
	struct device *dma_dev; // only this controller's channels are offered
};

struct dma_client {
	dma_event_callback event_callback;
	dma_cap_mask_t cap_mask;
	struct dma_slave *slave;
	struct list_head global_node;
};

// A provider's transaction; the core sets these fields and submits it.
struct dma_async_tx_descriptor {
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	void (*callback)(void *param);
	spinlock_t lock;
};

struct scatterlist;
struct dma_device {
	unsigned int chancnt;
	struct list_head channels;
	struct list_head global_node;
	dma_cap_mask_t cap_mask;
	struct kref refcount;
	struct completion done;
	int dev_id;
	struct device *dev;

	int (*alloc_chan_resources)(struct dma_chan *chan, struct dma_client *client);
	void (*free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*prep_memcpy)(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src,
						       size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*prep_xor)(struct dma_chan *chan, dma_addr_t dest, dma_addr_t *src,
						    unsigned int src_cnt, size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*prep_zero_sum)(struct dma_chan *chan, dma_addr_t *src, unsigned int src_cnt,
							 size_t len, u32 *result, unsigned long flags);
	struct dma_async_tx_descriptor *(*prep_memset)(struct dma_chan *chan, dma_addr_t dest, int value, size_t len,
						       unsigned long flags);
	struct dma_async_tx_descriptor *(*prep_interrupt)(struct dma_chan *chan, unsigned long flags);
	struct dma_async_tx_descriptor *(*prep_slave_sg)(struct dma_chan *chan, struct scatterlist *sgl,
							 unsigned int sg_len, int direction, unsigned long flags);
	void (*terminate_all)(struct dma_chan *chan);
	enum dma_status (*is_tx_complete)(struct dma_chan *chan, dma_cookie_t cookie, dma_cookie_t *last,
					  dma_cookie_t *used);
	void (*issue_pending)(struct dma_chan *chan);
};

// Pinned user pages of an iovec, all in one allocation.
struct dma_page_list {
	char *base_address; // user address
	int nr_pages;
	struct page **pages;
};
struct dma_pinned_list {
	int nr_iovecs;
	struct dma_page_list page_list[];
};

EXTERN_C_BEGIN
void dma_async_client_register(struct dma_client *client);
void dma_async_client_unregister(struct dma_client *client);
void dma_async_client_chan_request(struct dma_client *client);
[[nodiscard]] int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page, unsigned int offset, void *kdata,
					size_t len);
dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg, unsigned int dest_off,
				       struct page *src_pg, unsigned int src_off, size_t len);
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
void dma_chan_cleanup(struct kref *kref);
void dma_chan_get(struct dma_chan *chan);
void dma_chan_put(struct dma_chan *chan);

// Pins the user pages under the first iovec entries that together hold
// len bytes, at most nr_iovecs entries; null for kernel buffers or on
// failure.
struct dma_pinned_list *iovec_pin_user_pages(struct iovec *iov, size_t len, unsigned long nr_iovecs);
void iovec_unpin_user_pages(struct dma_pinned_list *pinned_list);
// The channel path of the copies into pinned iovecs: from kdata, or from
// page at offset when kdata is null, page by page into the pinned pages
// from the first entry that still has room. The last cookie, or an
// error; the caller asks for no more than the entries hold.
dma_cookie_t dma_memcpy_to_pinned_pages(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned_list,
				   struct page *page, unsigned int offset, unsigned char *kdata, size_t len);
// Copies into the pinned pages of an iovec through chan, or by the
// processor (memcpy_toiovec) when there is no channel. The last cookie, or
// the processor copy's result.
dma_cookie_t dma_copy_to_pinned_iovec(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned_list,
				      unsigned char *kdata, size_t len);
dma_cookie_t dma_copy_page_to_pinned_iovec(struct dma_chan *chan, struct iovec *iov,
					   struct dma_pinned_list *pinned_list, struct page *page, unsigned int offset,
					   size_t len);
EXTERN_C_END
