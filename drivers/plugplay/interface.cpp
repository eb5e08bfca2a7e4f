// A PnP device's files: "id", "options" and "resources" (which also
// takes commands to configure an unbound device by hand).
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/pnp.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "pnp_internal.h"

namespace {

// Text into a page that stops silently when the page is full.
struct page_buf {
	char *buf;
	int len = 0;
	void put(const char *fmt, ...) __printf(2, 3)
	{
		if (len >= static_cast<int>(PAGE_SIZE) - 1)
			return;
		va_list args;
		va_start(args, fmt);
		int n = vsnprintf(buf + len, PAGE_SIZE - len, fmt, args);
		va_end(args);
		len += n;
		if (len > static_cast<int>(PAGE_SIZE) - 1)
			len = PAGE_SIZE - 1;
	}
};

const char *priority_text(unsigned int p)
{
	switch (p) {
	case PNP_RES_PRIORITY_PREFERRED:
		return "preferred";
	case PNP_RES_PRIORITY_ACCEPTABLE:
		return "acceptable";
	case PNP_RES_PRIORITY_FUNCTIONAL:
		return "functional";
	}
	return "invalid";
}

void print_option(page_buf &b, const char *space, struct pnp_option *option)
{
	switch (option->type) {
	case IORESOURCE_IO: {
		struct pnp_port *p = &option->u.port;
		b.put("%sport %#lx-%#lx, align %#lx, size %#lx, %i-bit address decoding\n", space, p->min, p->max,
		      p->align ? p->align - 1 : 0, p->size, p->flags & PNP_PORT_FLAG_16BITADDR ? 16 : 10);
		break;
	}
	case IORESOURCE_MEM: {
		struct pnp_port *m = &option->u.mem;
		b.put("%sMemory %#lx-%#lx, align %#lx, size %#lx", space, m->min, m->max, m->align, m->size);
		if (m->flags & IORESOURCE_MEM_WRITEABLE)
			b.put(", writeable");
		if (m->flags & IORESOURCE_MEM_CACHEABLE)
			b.put(", cacheable");
		if (m->flags & IORESOURCE_MEM_RANGELENGTH)
			b.put(", range-length");
		if (m->flags & IORESOURCE_MEM_SHADOWABLE)
			b.put(", shadowable");
		if (m->flags & IORESOURCE_MEM_EXPANSIONROM)
			b.put(", expansion ROM");
		const char *s;
		switch (m->flags & IORESOURCE_MEM_TYPE_MASK) {
		case IORESOURCE_MEM_8BIT:
			s = "8-bit";
			break;
		case IORESOURCE_MEM_8AND16BIT:
			s = "8-bit&16-bit";
			break;
		case IORESOURCE_MEM_32BIT:
			s = "32-bit";
			break;
		default:
			s = "16-bit";
		}
		b.put(", %s\n", s);
		break;
	}
	case IORESOURCE_IRQ: {
		struct pnp_irq *irq = &option->u.irq;
		b.put("%sirq ", space);
		int first = 1;
		for (int i = 0; i < PNP_IRQ_NR; i++)
			if (test_bit(i, irq->map)) {
				if (!first)
					b.put(",");
				first = 0;
				if (i == 2 || i == 9)
					b.put("2/9");
				else
					b.put("%i", i);
			}
		if (first)
			b.put("<none>");
		if (irq->flags & IORESOURCE_IRQ_HIGHEDGE)
			b.put(" High-Edge");
		if (irq->flags & IORESOURCE_IRQ_LOWEDGE)
			b.put(" Low-Edge");
		if (irq->flags & IORESOURCE_IRQ_HIGHLEVEL)
			b.put(" High-Level");
		if (irq->flags & IORESOURCE_IRQ_LOWLEVEL)
			b.put(" Low-Level");
		if (irq->flags & IORESOURCE_IRQ_OPTIONAL)
			b.put(" (optional)");
		b.put("\n");
		break;
	}
	case IORESOURCE_DMA: {
		struct pnp_dma *dma = &option->u.dma;
		b.put("%sdma ", space);
		int first = 1;
		for (int i = 0; i < 8; i++)
			if (dma->map & (1u << i)) {
				if (!first)
					b.put(",");
				first = 0;
				b.put("%i", i);
			}
		if (first)
			b.put("<none>");
		static const char *const width[] = {"8-bit", "8-bit&16-bit", "16-bit", "16-bit"};
		b.put(" %s", width[dma->flags & IORESOURCE_DMA_TYPE_MASK]);
		if (dma->flags & IORESOURCE_DMA_MASTER)
			b.put(" master");
		if (dma->flags & IORESOURCE_DMA_BYTE)
			b.put(" byte-count");
		if (dma->flags & IORESOURCE_DMA_WORD)
			b.put(" word-count");
		static const char *const speed[] = {"compatible", "type-A", "type-B", "type-F"};
		b.put(" %s\n", speed[(dma->flags & IORESOURCE_DMA_SPEED_MASK) >> 6]);
		break;
	}
	}
}

ssize_t options_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	page_buf b{buf};
	int have_dep = 0;
	unsigned int dep = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		const char *indent = "";
		if (pnp_option_is_dependent(option)) {
			indent = "  ";
			unsigned int set = pnp_option_set(option);
			if (!have_dep || set != dep) {
				b.put("Dependent: %02i - Priority %s\n", set, priority_text(pnp_option_priority(option)));
				have_dep = 1;
				dep = set;
			}
		}
		print_option(b, indent, option);
	}
	return b.len;
}

ssize_t resources_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	page_buf b{buf};
	b.put("state = %s\n", dev->active ? "active" : "disabled");
	struct pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list) {
		struct resource *res = &r->res;
		const char *type;
		switch (res->flags & IORESOURCE_TYPE_BITS) {
		case IORESOURCE_IO:
			type = "io";
			break;
		case IORESOURCE_MEM:
			type = "mem";
			break;
		case IORESOURCE_IRQ:
			type = "irq";
			break;
		case IORESOURCE_DMA:
			type = "dma";
			break;
		default:
			continue;
		}
		b.put("%s", type);
		if (res->flags & IORESOURCE_DISABLED)
			b.put(" disabled\n");
		else if (res->flags & (IORESOURCE_IO | IORESOURCE_MEM))
			b.put(" %#lx-%#lx\n", res->start, res->end);
		else
			b.put(" %lld\n", static_cast<long long>(res->start));
	}
	return b.len;
}

char *skip_spaces(char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

int word_is(const char *buf, const char *word) { return strnicmp(buf, word, strlen(word)) == 0; }

// "set": io/mem START[-END], irq/dma N, until something else comes.
void parse_set(struct pnp_dev *dev, char *buf)
{
	for (;;) {
		buf = skip_spaces(buf);
		if (word_is(buf, "io") || word_is(buf, "mem")) {
			int io = word_is(buf, "io");
			buf = skip_spaces(buf + (io ? 2 : 3));
			char *end;
			u64 start = simple_strtoull(buf, &end, 0);
			if (end == buf)
				return;
			buf = skip_spaces(end);
			u64 last = start;
			if (*buf == '-') {
				buf = skip_spaces(buf + 1);
				last = simple_strtoull(buf, &end, 0);
				if (end == buf)
					return;
				buf = end;
			}
			if (io)
				(void)pnp_add_io_resource(dev, start, last, 0);
			else
				(void)pnp_add_mem_resource(dev, start, last, 0);
			continue;
		}
		if (word_is(buf, "irq") || word_is(buf, "dma")) {
			int irq = word_is(buf, "irq");
			buf = skip_spaces(buf + 3);
			char *end;
			long n = simple_strtol(buf, &end, 0);
			if (end == buf)
				return;
			buf = end;
			if (irq)
				(void)pnp_add_irq_resource(dev, static_cast<int>(n), 0);
			else
				(void)pnp_add_dma_resource(dev, static_cast<int>(n), 0);
			continue;
		}
		return;
	}
}

ssize_t resources_store(struct device *dmdev, struct device_attribute *attr, const char *ubuf, size_t count)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	if (dev->status != PNP_READY) {
		pnp_printk(KERN_INFO, dev, "in use; can't configure\n");
		return -EBUSY;
	}
	// The store's buffer is one page and ends in a NUL.
	char *buf = skip_spaces(const_cast<char *>(ubuf));
	int retval = 0;
	if (word_is(buf, "disable")) {
		retval = pnp_disable_dev(dev);
	} else if (word_is(buf, "activate")) {
		retval = pnp_activate_dev(dev);
	} else if (word_is(buf, "fill")) {
		if (!dev->active)
			retval = pnp_auto_config_dev(dev);
	} else if (word_is(buf, "auto")) {
		if (!dev->active) {
			pnp_init_resources(dev);
			retval = pnp_auto_config_dev(dev);
		}
	} else if (word_is(buf, "clear")) {
		if (!dev->active)
			pnp_init_resources(dev);
	} else if (word_is(buf, "get")) {
		mutex_guard g(pnp_res_mutex);
		if (pnp_can_read(dev) && dev->protocol->get)
			retval = dev->protocol->get(dev);
	} else if (word_is(buf, "set")) {
		if (!dev->active) {
			pnp_init_resources(dev);
			mutex_guard g(pnp_res_mutex);
			parse_set(dev, buf + 3);
		}
	}
	return retval < 0 ? retval : static_cast<ssize_t>(count);
}

ssize_t id_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
	page_buf b{buf};
	for (struct pnp_id *pos = to_pnp_dev(dmdev)->id; pos; pos = pos->next)
		b.put("%s\n", pos->id);
	return b.len;
}

} // namespace

struct device_attribute pnp_attr_options = __ATTR(options, 0444, options_show, nullptr);
struct device_attribute pnp_attr_resources = __ATTR(resources, 0644, resources_show, resources_store);
struct device_attribute pnp_attr_id = __ATTR(id, 0444, id_show, nullptr);

EXTERN_C_BEGIN

int pnp_interface_attach_device(struct pnp_dev *dev)
{
	int rc = device_create_file(&dev->dev, &pnp_attr_options);
	if (rc)
		return rc;
	rc = device_create_file(&dev->dev, &pnp_attr_resources);
	if (rc)
		goto err_opt;
	rc = device_create_file(&dev->dev, &pnp_attr_id);
	if (rc)
		goto err_res;
	return 0;
err_res:
	device_remove_file(&dev->dev, &pnp_attr_resources);
err_opt:
	device_remove_file(&dev->dev, &pnp_attr_options);
	return rc;
}

void pnp_interface_detach_device(struct pnp_dev *dev)
{
	device_remove_file(&dev->dev, &pnp_attr_id);
	device_remove_file(&dev->dev, &pnp_attr_resources);
	device_remove_file(&dev->dev, &pnp_attr_options);
}

EXTERN_C_END
