#pragma once
// Managed resources: records tied to a device and given back, newest
// first, when its driver goes or its probe fails; groups of them that can
// be given back on their own; memory and DMA buffers made that way.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/dma-mapping.h>
#include <quarn/irq.h>

struct device;

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

EXTERN_C_BEGIN
// Zeroed data of size bytes behind a record on no list, or null.
void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name);
#define devres_alloc(release, size, gfp) __devres_alloc(release, size, gfp, #release)
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
// The newest record of that release for which match (when given) holds.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// The record found as devres_find finds it, else new_res added.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
// Takes the record off the list unreleased; the caller owns it.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Removes and frees without the release; -ENOENT when nothing matched.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Every record of the device released, newest first; returns how many.
int devres_release_device(struct device *dev);

// Groups: a null id names the newest open group.
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);

void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
// An interrupt handler freed with the device; devm_free_irq frees it early.
[[nodiscard]] int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				   unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
// A range of a resource tree claimed until the driver goes; the release
// gives it back early.
struct resource;
struct resource *__devm_request_region(struct device *dev, struct resource *parent, u64 start, u64 n,
				       const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, u64 start, u64 n);
#define devm_request_region(dev, start, n, name) __devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region(dev, &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
EXTERN_C_END
