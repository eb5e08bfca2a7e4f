#pragma once
// ISA DMA channels: which driver holds each of the eight.
#include <quarn/compiler.h>

#define MAX_DMA_CHANNELS 8

struct seq_file;

EXTERN_C_BEGIN
[[nodiscard]] int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
// The /proc/dma text: one line per channel held.
int proc_dma_show(struct seq_file *m, void *v);
EXTERN_C_END
