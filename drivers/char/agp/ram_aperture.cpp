// A chipset of our own for the PCI test device (1b36:0005): a 4 MiB
// aperture with no memory window of its own. The generic GATT says which
// page stands behind each aperture page, and mappings of the aperture
// resolve their faults through it; a TLB flush drops the user mappings so
// that the next access sees the table as it is now.
#include <quarn/agp_backend.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/mutex.h>
#include <asm/io.h>
#include <asm/page.h>

#define RAM_APERTURE_VALID 0x1u

static constexpr struct aper_size_info_32 ram_aperture_sizes[] = {
	{4, 1024, 0, 4}, // 4 MiB, 1024 entries in one page
};
static constexpr struct gatt_mask ram_aperture_masks[] = {{RAM_APERTURE_VALID, 0}};

static struct agp_bridge_data *ram_bridge;
// The files whose mappings the table's changes invalidate, with the number
// of regions mapping each: a region pins its file, so a counted entry is
// never stale.
#define RAM_APERTURE_MAPPINGS 8
static struct {
	struct address_space *mapping;
	int regions;
} ram_mappings[RAM_APERTURE_MAPPINGS];
static DEFINE_MUTEX(ram_mappings_lock);

static int ram_fetch_size(void)
{
	ram_bridge->current_size = ram_bridge->previous_size = &ram_aperture_sizes[0];
	ram_bridge->aperture_size_idx = 0;
	return ram_aperture_sizes[0].size;
}

static int ram_configure(void)
{
	// Nothing decodes the aperture on the bus; its base is nominal.
	ram_bridge->gart_bus_addr = (unsigned long)ram_bridge->dev->resource[0].start;
	return 0;
}

static void ram_cleanup(void) {}
static void ram_cache_flush(void) {}

static void ram_tlb_flush(struct agp_memory *)
{
	// Held across the zap, so that no counted file goes away under it.
	mutex_lock(&ram_mappings_lock);
	for (auto &e : ram_mappings)
		if (e.regions)
			unmap_mapping_range(e.mapping, 0, 0, 1);
	mutex_unlock(&ram_mappings_lock);
}

static void ram_enable(struct agp_bridge_data *, u32) {}

static void ram_aperture_open(struct vm_area_struct *vma)
{
	struct address_space *m = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	if (!m)
		return;
	mutex_lock(&ram_mappings_lock);
	int slot = -1;
	for (int i = 0; i < RAM_APERTURE_MAPPINGS; i++) {
		if (ram_mappings[i].regions && ram_mappings[i].mapping == m) {
			slot = i;
			break;
		}
		if (!ram_mappings[i].regions && slot < 0)
			slot = i;
	}
	if (slot >= 0) {
		ram_mappings[slot].mapping = m;
		ram_mappings[slot].regions++;
	}
	mutex_unlock(&ram_mappings_lock);
}

static void ram_aperture_close(struct vm_area_struct *vma)
{
	struct address_space *m = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	mutex_lock(&ram_mappings_lock);
	for (int i = 0; i < RAM_APERTURE_MAPPINGS; i++)
		if (ram_mappings[i].regions && ram_mappings[i].mapping == m) {
			if (--ram_mappings[i].regions == 0)
				ram_mappings[i].mapping = nullptr;
			break;
		}
	mutex_unlock(&ram_mappings_lock);
}

static int ram_aperture_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct agp_bridge_data *bridge = ram_bridge;
	if (!bridge || !bridge->gatt_table || vmf->pgoff >= (unsigned long)ram_aperture_sizes[0].num_entries)
		return VM_FAULT_SIGBUS;
	u32 entry = readl(bridge->gatt_table + vmf->pgoff);
	unsigned long phys = entry & PAGE_MASK;
	if (!(entry & RAM_APERTURE_VALID) || !phys)
		return VM_FAULT_SIGBUS;
	struct page *page = pfn_to_page(phys >> PAGE_SHIFT);
	get_page(page);
	vmf->page = page;
	return 0;
}

static const struct vm_operations ram_aperture_vm_ops = {
	.open = ram_aperture_open,
	.close = ram_aperture_close,
	.fault = ram_aperture_fault,
};

static const struct agp_bridge_driver ram_aperture_driver = {
	.owner = nullptr,
	.aperture_sizes = ram_aperture_sizes,
	.num_aperture_sizes = 1,
	.size_type = U32_APER_SIZE,
	.cant_use_aperture = true,
	.needs_scratch_page = true,
	.masks = ram_aperture_masks,
	.fetch_size = ram_fetch_size,
	.configure = ram_configure,
	.agp_enable = ram_enable,
	.cleanup = ram_cleanup,
	.tlb_flush = ram_tlb_flush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = ram_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = agp_generic_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
	.chipset_flush = nullptr,
};

static int ram_aperture_probe(struct pci_dev *pdev, const struct pci_id_entry *)
{
	if (ram_bridge)
		return -EBUSY;
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->driver = &ram_aperture_driver;
	bridge->dev = pdev;
	bridge->vm_ops = &ram_aperture_vm_ops;
	ram_bridge = bridge;
	int err = agp_add_bridge(bridge); // frees the bridge on failure
	if (err)
		ram_bridge = nullptr;
	return err;
}

static void ram_aperture_remove(struct pci_dev *)
{
	if (!ram_bridge)
		return;
	agp_remove_bridge(ram_bridge);
	agp_put_bridge(ram_bridge);
	ram_bridge = nullptr;
}

static const struct pci_id_entry ram_aperture_ids[] = {
	{0x1b36, 0x0005, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{},
};

static struct pci_driver ram_aperture_pci_driver = {
	.name = "agpgart-ram",
	.id_list = ram_aperture_ids,
	.probe = ram_aperture_probe,
	.remove = ram_aperture_remove,
};

static int __init ram_aperture_init(void)
{
	if (agp_off)
		return -EINVAL;
	return pci_register_driver(&ram_aperture_pci_driver);
}
device_initcall(ram_aperture_init);
