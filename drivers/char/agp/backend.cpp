// The AGP backend: bridge registration and set-up, ownership, and the
// limit on how much memory AGP may take.
#include <quarn/agp_backend.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

// Brings host bridges into service and answers questions about them. A chipset driver takes a
// zeroed bridge from agp_alloc_bridge, fills in its driver and dev, and passes it to
// agp_add_bridge, which sets up the translation table and key list, starts the front end for the
// first bridge and links the bridge into agp_bridges. agp_remove_bridge undoes this and
// agp_put_bridge frees the memory. Ownership is the count agp_in_use, raised by
// agp_backend_acquire and lowered by agp_backend_release. agp_num_entries and agp_copy_info
// subtract agp_memory_reserved, a byte count, from the driver's current aperture size.
static constexpr struct agp_version agp_current_version = {AGP_MAJOR_VERSION, AGP_MINOR_VERSION};

constinit struct agp_bridge_data *agp_bridge;
EXPORT_SYMBOL(agp_bridge);
LIST_HEAD(agp_bridges);
EXPORT_SYMBOL(agp_bridges);
constinit int agp_off;

// Ignores the device and returns the default bridge. Until a bridge is on the list the answer is
// null, even though agp_alloc_bridge has already set agp_bridge.
static struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *)
{
	return list_empty(&agp_bridges) ? nullptr : agp_bridge;
}
typedef struct agp_bridge_data *agp_find_bridge_fn(struct pci_dev *dev);
constinit agp_find_bridge_fn *agp_find_bridge = agp_generic_find_bridge;
constinit int agp_try_unsupported_boot;
constinit int agp_memory_reserved;
EXPORT_SYMBOL(agp_memory_reserved);

// System MiB against the AGP MiB allowed, interpolated between rows.
struct agp_max_row {
	long mem, agp;
};
// Rows must stay in strictly ascending mem order: the search stops at the first row large enough,
// and the interpolation divides by the gap between neighbours.
static constexpr agp_max_row agp_maxes_table[9] = {{0, 0},	    {32, 4},	 {64, 28},     {128, 96},   {256, 204},
			{512, 440}, {1024, 942}, {2048, 1920}, {4096, 3932}};

extern "C" int agp_max_memory_pages(unsigned long total_pages)
{
	long memory = (long)(total_pages >> 8); // MiB
	int index = 1;
	// Stopping at row 8 makes larger systems follow the last segment's slope instead of reading
	// past the table. With 384 MiB the search ends at the 512 row and gives 204 + (384 - 256) *
	// (440 - 204) / (512 - 256) = 322 MiB, returned as 82432 pages.
	while (index < 8 && memory > agp_maxes_table[index].mem)
		index++;
	long result = agp_maxes_table[index - 1].agp + (memory - agp_maxes_table[index - 1].mem) *
							       (agp_maxes_table[index].agp - agp_maxes_table[index - 1].agp) /
							       (agp_maxes_table[index].mem - agp_maxes_table[index - 1].mem);
	return (int)(result << 8);
}

extern "C" struct agp_bridge_data *agp_alloc_bridge(void)
{
	auto *bridge = (struct agp_bridge_data *)kzalloc(sizeof(struct agp_bridge_data), GFP_KERNEL);
	if (!bridge)
		return nullptr;
	atomic_set(&bridge->agp_in_use, 0);
	atomic_set(&bridge->current_memory_agp, 0);
	INIT_LIST_HEAD(&bridge->list);
	// Until a bridge is registered, the latest one allocated is the default, so code reading
	// agp_bridge during set-up finds it.
	if (list_empty(&agp_bridges))
		agp_bridge = bridge;
	return bridge;
}
EXPORT_SYMBOL(agp_alloc_bridge);

extern "C" void agp_put_bridge(struct agp_bridge_data *bridge)
{
	kfree(bridge);
	if (list_empty(&agp_bridges))
		agp_bridge = nullptr;
}
EXPORT_SYMBOL(agp_put_bridge);

extern "C" struct agp_bridge_data *agp_backend_acquire(struct pci_dev *dev)
{
	struct agp_bridge_data *bridge = agp_find_bridge(dev);
	// Ownership is exclusive, and a busy bridge looks the same to the caller as no bridge. Each
	// success needs one agp_backend_release.
	if (!bridge || atomic_read(&bridge->agp_in_use))
		return nullptr;
	atomic_inc(&bridge->agp_in_use);
	return bridge;
}
EXPORT_SYMBOL(agp_backend_acquire);

extern "C" void agp_backend_release(struct agp_bridge_data *bridge)
{
	if (bridge)
		atomic_dec(&bridge->agp_in_use);
}
EXPORT_SYMBOL(agp_backend_release);

// Does nothing when no page is recorded, and clears the address so that a second call is harmless.
// The driver is asked to unmap first and free second, while the page still exists.
static void agp_destroy_scratch(struct agp_bridge_data *bridge)
{
	if (!bridge->scratch_page_real || !bridge->driver->agp_destroy_page)
		return;
	void *va = phys_to_virt(bridge->scratch_page_real);
	bridge->driver->agp_destroy_page(va, AGP_PAGE_DESTROY_UNMAP);
	bridge->driver->agp_destroy_page(va, AGP_PAGE_DESTROY_FREE);
	bridge->scratch_page_real = 0;
}

static int agp_backend_initialize(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *drv = bridge->driver;
	bool got_gatt = false, got_keylist = false;
	int rc = 0;
	bridge->max_memory_agp = agp_max_memory_pages(totalram_pages);
	bridge->version = &agp_current_version;
	if (drv->needs_scratch_page) {
		void *addr = drv->agp_alloc_page(bridge);
		if (!addr) {
			dev_printk(KERN_ERR, &bridge->dev->dev, "can't get memory for scratch page\n");
			// Nothing has been acquired yet, so there is nothing for err_out to undo.
			return -ENOMEM;
		}
		bridge->scratch_page_real = virt_to_phys(addr);
		bridge->scratch_page = drv->mask_memory(bridge, bridge->scratch_page_real, 0);
	}
	if (!drv->fetch_size()) {
		dev_printk(KERN_ERR, &bridge->dev->dev, "can't determine aperture size\n");
		rc = -EINVAL;
		goto err_out;
	}
	if (drv->create_gatt_table(bridge)) {
		dev_printk(KERN_ERR, &bridge->dev->dev, "can't get memory for graphics translation table\n");
		rc = -ENOMEM;
		goto err_out;
	}
	got_gatt = true;
	// One bit per key, hence the division by 8. vmalloc does not clear memory, so the memset below
	// is needed to start with all bits clear.
	bridge->key_list = (unsigned long *)vmalloc(AGP_MAX_KEYS / 8);
	if (!bridge->key_list) {
		dev_printk(KERN_ERR, &bridge->dev->dev, "can't allocate memory for key lists\n");
		rc = -ENOMEM;
		goto err_out;
	}
	got_keylist = true;
	memset(bridge->key_list, 0, AGP_MAX_KEYS / 8);
	if (drv->configure()) {
		dev_printk(KERN_ERR, &bridge->dev->dev, "error configuring host chipset\n");
		rc = -EINVAL;
		goto err_out;
	}
	INIT_LIST_HEAD(&bridge->mapped_list);
	spin_lock_init(&bridge->mapped_lock);
	return 0;

err_out:
	if (drv->needs_scratch_page)
		agp_destroy_scratch(bridge);
	if (got_gatt)
		(void)drv->free_gatt_table(bridge);
	if (got_keylist) {
		vfree(bridge->key_list);
		bridge->key_list = nullptr;
	}
	return rc;
}

static void agp_backend_cleanup(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *drv = bridge->driver;
	if (drv->cleanup)
		drv->cleanup();
	if (drv->free_gatt_table)
		(void)drv->free_gatt_table(bridge);
	vfree(bridge->key_list);
	bridge->key_list = nullptr;
	if (drv->agp_destroy_page && drv->needs_scratch_page)
		agp_destroy_scratch(bridge);
}

extern "C" int agp_add_bridge(struct agp_bridge_data *bridge)
{
	if (agp_off)
		return -ENODEV;
	if (!bridge->dev) {
		printk(KERN_DEBUG "agpgart: Erk, registering with no pci_dev!\n");
		return -EINVAL;
	}
	// Holds the chipset driver's module while the bridge is registered, because its callbacks are
	// reached through bridge->driver.
	if (!try_module_get(bridge->driver->owner)) {
		dev_printk(KERN_INFO, &bridge->dev->dev, "can't lock chipset driver\n");
		return -EINVAL;
	}
	int error = agp_backend_initialize(bridge);
	if (error) {
		dev_printk(KERN_INFO, &bridge->dev->dev, "agp_backend_initialize() failed\n");
		goto err_out;
	}
	// The list is empty only for the first bridge, so later ones do not register the device again.
	// Linking comes afterwards, so a front end failure leaves the list untouched.
	if (list_empty(&agp_bridges)) {
		error = agp_frontend_initialize();
		if (error) {
			dev_printk(KERN_INFO, &bridge->dev->dev, "agp_frontend_initialize() failed\n");
			agp_backend_cleanup(bridge);
			goto err_out;
		}
		dev_printk(KERN_INFO, &bridge->dev->dev, "AGP aperture is %dM @ 0x%lx\n", bridge->driver->fetch_size(),
			   bridge->gart_bus_addr);
	}
	list_add(&bridge->list, &agp_bridges);
	return 0;

err_out:
	// The owner is read through the bridge, so the reference must go before agp_put_bridge frees
	// it. After a failure that ends here the caller's pointer is no longer valid.
	module_put(bridge->driver->owner);
	agp_put_bridge(bridge);
	return error;
}
EXPORT_SYMBOL(agp_add_bridge);

// Takes the bridge out of service without freeing it, which is left to agp_put_bridge. The module
// reference goes last, after the final calls into the driver.
extern "C" void agp_remove_bridge(struct agp_bridge_data *bridge)
{
	agp_backend_cleanup(bridge);
	list_del(&bridge->list);
	if (list_empty(&agp_bridges))
		agp_frontend_cleanup();
	module_put(bridge->driver->owner);
}
EXPORT_SYMBOL(agp_remove_bridge);

// The current size row, whatever the width of the driver's table.
extern "C" int agp_aperture_entries(const struct agp_bridge_data *bridge)
{
	const void *cur = bridge->current_size;
	if (!cur)
		return 0;
	switch (bridge->driver->size_type) {
	case U8_APER_SIZE:
		return A_SIZE_8(cur)->num_entries;
	case U16_APER_SIZE:
		return A_SIZE_16(cur)->num_entries;
	case U32_APER_SIZE:
		return A_SIZE_32(cur)->num_entries;
	case FIXED_APER_SIZE:
		return A_SIZE_FIX(cur)->num_entries;
	default:
		return 0;
	}
}

extern "C" int agp_aperture_size_mb(const struct agp_bridge_data *bridge)
{
	const void *cur = bridge->current_size;
	if (!cur)
		return 0;
	switch (bridge->driver->size_type) {
	case U8_APER_SIZE:
		return A_SIZE_8(cur)->size;
	case U16_APER_SIZE:
		return A_SIZE_16(cur)->size;
	case U32_APER_SIZE:
		return A_SIZE_32(cur)->size;
	case FIXED_APER_SIZE:
		return A_SIZE_FIX(cur)->size;
	default:
		return 0;
	}
}

extern "C" int agp_num_entries(void)
{
	if (!agp_bridge)
		return 0;
	int n = agp_aperture_entries(agp_bridge) - agp_memory_reserved / AGP_PAGE_SIZE;
	return n < 0 ? 0 : n;
}
EXPORT_SYMBOL(agp_num_entries);

extern "C" int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info)
{
	// Cleared before the bridge is checked, so a caller that ignores -EIO, as the front end does,
	// reads zeros.
	memset(info, 0, sizeof(*info));
	if (!bridge) {
		info->chipset = 0;
		return -EIO;
	}
	info->version = *bridge->version;
	info->device = bridge->dev;
	info->chipset = 1;
	info->mode = bridge->mode & ((bridge->mode & 8) ? 0xff00ff3bu : 0xff000337u);
	info->aper_base = bridge->gart_bus_addr;
	// Counts whole MiB: a 64 MiB aperture with 1.5 MiB reserved reports 63. A reservation larger
	// than the aperture reports 0.
	long aper = agp_aperture_size_mb(bridge) - agp_memory_reserved / (1 << 20);
	info->aper_size = aper < 0 ? 0 : (size_t)aper;
	info->max_memory = bridge->max_memory_agp;
	info->current_memory = atomic_read(&bridge->current_memory_agp);
	info->cant_use_aperture = bridge->driver->cant_use_aperture;
	info->vm_ops = bridge->vm_ops;
	info->page_mask = ~0ul;
	return 0;
}
EXPORT_SYMBOL(agp_copy_info);

extern "C" void agp_flush_chipset(struct agp_bridge_data *bridge)
{
	if (bridge && bridge->driver && bridge->driver->chipset_flush)
		bridge->driver->chipset_flush(bridge);
}
EXPORT_SYMBOL(agp_flush_chipset);

extern "C" void agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
	if (bridge)
		bridge->driver->agp_enable(bridge, mode);
}
EXPORT_SYMBOL(agp_enable);

static int __init agp_setup(char *s)
{
	if (!strcmp(s, "off"))
		agp_off = 1;
	if (!strcmp(s, "try_unsupported"))
		agp_try_unsupported_boot = 1;
	// Returning 1 marks the option as handled, whichever value was given.
	return 1;
}
__setup("agp=", agp_setup);

static int __init agp_init(void)
{
	if (!agp_off)
		printk(KERN_INFO "Quarn agpgart interface v%d.%d\n", AGP_MAJOR_VERSION, AGP_MINOR_VERSION);
	return 0;
}
device_initcall(agp_init);
