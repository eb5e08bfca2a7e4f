#pragma once
// Copy offload for the network receive path: the memory-copy channels the
// DMA engine lends to the network layer, shared out among the online
// processors.
#include <quarn/compiler.h>

struct dma_chan;

EXTERN_C_BEGIN
// The channel of the current processor with a reference for the caller
// (dropped with dma_chan_put), or null when it has none.
struct dma_chan *softnet_dma_take(void);
// Whether the current processor has a channel now.
bool softnet_dma_present(void);
// Starts the queued copies of every channel the network layer holds.
void net_dma_issue_pending(void);
// Registers the network layer as a client for memory-copy channels.
void net_dma_init(void);
EXTERN_C_END
