#pragma once
// The test image's memory-copy DMA provider: one device with up to four
// channels whose copies wait in order until issue_pending runs them, as a
// real engine's would run behind the processor's back.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Registers the provider with 1 to 4 channels; every client that wants
// memory copies is offered them. 0 or a negated error.
int dma_test_channel_add(int channels);
struct dma_chan;
// Channel i of the provider.
struct dma_chan *dma_test_channel(int i);
// Withdraws it and waits until nothing refers to it any more.
void dma_test_channel_remove(void);
// Copies and bytes the channel has carried out since it was added.
unsigned long dma_test_channel_copies(void);
unsigned long dma_test_channel_bytes(void);
EXTERN_C_END
