// DMA pools released with the rest of a device's managed resources.
#include <quarn/bug.h>
#include <quarn/devres.h>
#include <quarn/dmapool.h>
#include <quarn/gfp.h>

EXTERN_C_BEGIN

// A managed pool's record holds the pool pointer only.
void dmam_pool_release(struct device *, void *res)
{
	dma_pool_destroy(*static_cast<struct dma_pool **>(res));
}

int dmam_pool_match(struct device *, void *res, void *match_data)
{
	return *static_cast<struct dma_pool **>(res) == match_data;
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary)
{
	auto **ptr = static_cast<struct dma_pool **>(
		__devres_alloc(dmam_pool_release, sizeof(struct dma_pool *), GFP_KERNEL, "dmam_pool_release"));
	if (!ptr)
		return nullptr;
	struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, boundary);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;
	dma_pool_destroy(pool);
	WARN_ON(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
}

EXTERN_C_END
