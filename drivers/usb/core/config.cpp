// Reading and parsing a device's configuration descriptors. Every length
// here comes from the device: a descriptor is used only once its bLength
// has been checked against the bytes left, and what is malformed is
// skipped or corrected with a warning rather than failing the device.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/bitops.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Steps over descriptors from buffer until one of type dt1 or dt2, or the
// end; returns the bytes stepped over and counts the descriptors in
// *num_skipped. A header that does not fit ends the search at the end.
int find_next_descriptor(unsigned char *buffer, int size, int dt1, int dt2, int *num_skipped)
{
	// at stays within 0..size, so size - at is always the number of bytes left, and a header is
	// read only while at least two remain.
	int at = 0, n = 0;
	while (size - at >= 2) {
		auto *h = reinterpret_cast<usb_descriptor_header *>(buffer + at);
		// The type is tested before the length, so a match is returned with its bLength unchecked.
		// The parsers below depend on walk_configuration having already checked the lengths of the
		// bytes they are given.
		if (h->bDescriptorType == dt1 || h->bDescriptorType == dt2)
			break;
		// A length of 0 would keep the loop on the same header for good, and one beyond the bytes
		// left would step outside the buffer.
		if (h->bLength < 2 || h->bLength > size - at) {
			at = size;
			break;
		}
		at += h->bLength;
		++n;
	}
	// One trailing byte cannot hold a header, so it counts as stepped over and the caller's
	// remaining size reaches zero. An empty buffer gives 0.
	if (size - at < 2)
		at = size > 0 ? size : 0;
	if (num_skipped)
		*num_skipped = n;
	return at;
}

// One endpoint descriptor at buffer into the setting ifp (room for num_ep);
// returns the bytes it and its class descriptors take.
int parse_endpoint(struct device *ddev, int cfgno, int inum, int asnum, struct usb_altsetting *ifp, int num_ep,
		   unsigned char *buffer, int size)
{
	// The return value is measured from here. The loop in parse_interface advances by it, so the
	// skip path too must count the descriptor itself, or the loop would never move on.
	unsigned char *buffer0 = buffer;
	auto *d = reinterpret_cast<usb_endpoint_descriptor *>(buffer);
	struct usb_device *udev = to_usb_device(ddev);
	int n, i, j;

	buffer += d->bLength;
	size -= d->bLength;

	// n is how much of the descriptor is copied, never more than bLength. With the standard sizes
	// of 9 and 7, a bLength of 8 copies 7 bytes and leaves the audio fields of the zeroed record
	// at 0.
	if (d->bLength >= USB_DT_ENDPOINT_AUDIO_SIZE)
		n = USB_DT_ENDPOINT_AUDIO_SIZE;
	else if (d->bLength >= USB_DT_ENDPOINT_SIZE)
		n = USB_DT_ENDPOINT_SIZE;
	else {
		dev_printk(KERN_WARNING, ddev,
			   "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, skipping\n",
			   cfgno, inum, asnum, d->bLength);
		goto skip_to_next_endpoint_or_interface_descriptor;
	}

	// Only the direction bit is removed, so stray reserved bits push the number out of range: 0x81
	// gives 1 and passes, 0x91 gives 17 and is skipped. Endpoint 0 is the control endpoint every
	// device has and may not be described here.
	i = d->bEndpointAddress & ~USB_ENDPOINT_DIR_MASK;
	if (i >= 16 || i == 0) {
		dev_printk(KERN_WARNING, ddev,
			   "config %d interface %d altsetting %d has an invalid endpoint with address 0x%X, skipping\n",
			   cfgno, inum, asnum, d->bEndpointAddress);
		goto skip_to_next_endpoint_or_interface_descriptor;
	}

	// Only as many endpoints as there is room for.
	if (ifp->desc.bNumEndpoints >= num_ep)
		goto skip_to_next_endpoint_or_interface_descriptor;

	{
		// parse_interface zeroed bNumEndpoints, which now serves as the index of the next free
		// record. It rises only for endpoints really stored, so the records have no gaps.
		struct usb_ep_record *endpoint = &ifp->endpoint[ifp->desc.bNumEndpoints];
		++ifp->desc.bNumEndpoints;
		memcpy(&endpoint->desc, d, n);
		INIT_LIST_HEAD(&endpoint->urb_list);

		// bInterval bounds by type and speed, and the value put in
		// place of one outside them.
		i = 0;
		j = 255;
		n = 0;
		int type = d->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
		if (type == USB_ENDPOINT_XFER_INT) {
			i = 1;
			if (udev->speed == USB_SPEED_HIGH) {
				j = 16;
				// A high-speed period is 2^(bInterval-1) microframes, so a value out of range is
				// taken as milliseconds and converted: 20 becomes 160 microframes, fls gives 8,
				// and that means 128 microframes or 16 ms. Zero has no bit set and gets 9, which
				// is 32 ms.
				n = fls(d->bInterval * 8);
				if (n == 0)
					n = 9;
			} else
				n = 32;
		} else if (type == USB_ENDPOINT_XFER_ISOC) {
			i = 1;
			j = 16;
			// Both values mean 32 ms: 2^8 microframes of 125 us at high speed, 2^5 frames of 1 ms
			// otherwise.
			n = udev->speed == USB_SPEED_HIGH ? 9 : 6;
		}
		// Only the stored copy is corrected; the raw bytes under d stay as the device sent them.
		// For control and bulk endpoints the bounds are 0 and 255, so a one-byte bInterval always
		// passes.
		if (d->bInterval < i || d->bInterval > j) {
			dev_printk(KERN_WARNING, ddev,
				   "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, changing to %d\n",
				   cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, n);
			endpoint->desc.bInterval = n;
		}

		// Low-speed devices have no bulk endpoints; some claim them
		// anyway and mean interrupt ones.
		if (udev->speed == USB_SPEED_LOW && type == USB_ENDPOINT_XFER_BULK) {
			dev_printk(KERN_WARNING, ddev,
				   "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n",
				   cfgno, inum, asnum, d->bEndpointAddress);
			endpoint->desc.bmAttributes = USB_ENDPOINT_XFER_INT;
			endpoint->desc.bInterval = 1;
			// Eight bytes is the most a low-speed interrupt packet can carry; a smaller declared
			// size is kept.
			if (endpoint->desc.wMaxPacketSize > 8)
				endpoint->desc.wMaxPacketSize = 8;
		}

		if (udev->speed == USB_SPEED_HIGH && type == USB_ENDPOINT_XFER_BULK) {
			// The low 11 bits hold the packet size. High-speed bulk allows only 512, but a
			// different value is just reported and stays in the record.
			unsigned int maxp = endpoint->desc.wMaxPacketSize & 0x07ff;
			if (maxp != 512)
				dev_printk(KERN_WARNING, ddev,
					   "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n",
					   cfgno, inum, asnum, d->bEndpointAddress, maxp);
		}

		// extra points into the raw configuration bytes and is not a copy, so it is good only as
		// long as that buffer exists.
		endpoint->extra = buffer;
		i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
		endpoint->extralen = i;
		return buffer - buffer0 + i;
	}

skip_to_next_endpoint_or_interface_descriptor:
	// buffer is already past the rejected descriptor; this also drops the class descriptors that
	// follow it, so they are not attached to another endpoint.
	i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
	return buffer - buffer0 + i;
}

// One interface descriptor at buffer, with its endpoints, into the cache
// of its number; returns the bytes taken or -ENOMEM.
int parse_interface(struct device *ddev, int cfgno, struct usb_config *config, unsigned char *buffer,
		    int size, const u8 inums[], const u8 nalts[])
{
	unsigned char *buffer0 = buffer;
	auto *d = reinterpret_cast<usb_interface_descriptor *>(buffer);
	struct usb_intf_cache *intfc = nullptr;
	struct usb_altsetting *alt;
	int inum, asnum, i, n, num_ep, num_ep_orig;

	// Advancing before the length check lets the skip path below start after this descriptor;
	// otherwise its search would stop at once on the same interface descriptor.
	buffer += d->bLength;
	size -= d->bLength;

	if (d->bLength < USB_DT_INTERFACE_SIZE)
		goto skip_to_next_interface_descriptor;

	inum = d->bInterfaceNumber;
	// Interface numbers need not be contiguous: numbers 0 and 2 use slots 0 and 1. After the loop
	// i is the matching slot, which the nalts test below depends on.
	for (i = 0; i < config->desc.bNumInterfaces; ++i)
		if (inums[i] == inum) {
			intfc = config->intf_cache[i];
			break;
		}
	// The cache was allocated with nalts[i] records, a count that may have been cut to
	// USB_MAXALTSETTING. Settings beyond it are skipped, as are interfaces that got no slot in the
	// first pass.
	if (!intfc || intfc->num_altsetting >= nalts[i])
		goto skip_to_next_interface_descriptor;

	asnum = d->bAlternateSetting;
	for (unsigned int k = 0; k < intfc->num_altsetting; ++k)
		if (intfc->altsetting[k].desc.bAlternateSetting == asnum) {
			dev_printk(KERN_WARNING, ddev,
				   "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n",
				   cfgno, inum, asnum);
			goto skip_to_next_interface_descriptor;
		}

	// The setting is counted before its endpoints are allocated. If that allocation fails,
	// usb_release_interface_cache still visits the record and finds a null endpoint pointer, which
	// kfree ignores.
	alt = &intfc->altsetting[intfc->num_altsetting++];
	memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);

	alt->extra = buffer;
	i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
	alt->extralen = i;
	buffer += i;
	size -= i;

	// num_ep is the room to allocate and may be cut below; num_ep_orig keeps the declared value
	// for the comparison at the end.
	num_ep = num_ep_orig = alt->desc.bNumEndpoints;
	alt->desc.bNumEndpoints = 0; // counts the endpoints stored
	if (num_ep > USB_MAXENDPOINTS) {
		dev_printk(KERN_WARNING, ddev,
			   "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n",
			   cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
		num_ep = USB_MAXENDPOINTS;
	}
	if (num_ep > 0) {
		// The array is sized by the declared count, not by what follows. A setting that declares 1
		// endpoint and sends 3 keeps the first usable one, and parse_endpoint drops the rest for
		// lack of room.
		alt->endpoint = static_cast<usb_ep_record *>(kzalloc(num_ep * sizeof(usb_ep_record), GFP_KERNEL));
		if (!alt->endpoint)
			return -ENOMEM;
	}

	n = 0;
	// The search above and parse_endpoint both stop at an endpoint descriptor, an interface
	// descriptor or the end. So whatever gets past the interface test here is an endpoint
	// descriptor.
	while (size > 0) {
		if (reinterpret_cast<usb_descriptor_header *>(buffer)->bDescriptorType == USB_DT_INTERFACE)
			break;
		int used = parse_endpoint(ddev, cfgno, inum, asnum, alt, num_ep, buffer, size);
		// n counts the endpoint descriptors met, including rejected ones, so it can be larger than
		// the number stored in bNumEndpoints.
		++n;
		buffer += used;
		size -= used;
	}
	if (n != num_ep_orig)
		dev_printk(KERN_WARNING, ddev,
			   "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the interface descriptor's value: %d\n",
			   cfgno, inum, asnum, n, plural(n), num_ep_orig);
	return buffer - buffer0;

skip_to_next_interface_descriptor:
	i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
	return buffer - buffer0 + i;
}

// The first pass over a configuration: checks each descriptor's length
// and counts interface numbers and their settings. Returns the bytes
// walked, which bound everything parsed after it.
int walk_configuration(struct device *ddev, int cfgno, struct usb_config *config, unsigned char *buffer,
		       int size, unsigned int nintf_orig, u8 inums[], u8 nalts[], int *nfound)
{
	unsigned char *buffer2 = buffer;
	int size2 = size, n = 0, iad_num = 0;

	for (; size2 > 0;) {
		if (size2 < static_cast<int>(sizeof(usb_descriptor_header))) {
			dev_printk(KERN_WARNING, ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno,
				   size2, plural(size2));
			break;
		}
		auto *header = reinterpret_cast<usb_descriptor_header *>(buffer2);
		// With a bad length the start of the next descriptor is unknown, so the walk ends instead
		// of skipping. The bytes before this point are still returned and parsed.
		if (header->bLength > size2 || header->bLength < 2) {
			dev_printk(KERN_WARNING, ddev,
				   "config %d has an invalid descriptor of length %d, skipping remainder of the config\n",
				   cfgno, header->bLength);
			break;
		}

		if (header->bDescriptorType == USB_DT_INTERFACE) {
			auto *d = reinterpret_cast<usb_interface_descriptor *>(header);
			if (d->bLength < USB_DT_INTERFACE_SIZE) {
				dev_printk(KERN_WARNING, ddev,
					   "config %d has an invalid interface descriptor of length %d, skipping\n",
					   cfgno, d->bLength);
			} else {
				unsigned int inum = d->bInterfaceNumber;
				// A number outside the declared range only draws a warning; the interface is still
				// given a slot and parsed.
				if (inum >= nintf_orig)
					dev_printk(KERN_WARNING, ddev,
						   "config %d has an invalid interface number: %d but max is %d\n",
						   cfgno, inum, nintf_orig - 1);
				int i = 0;
				while (i < n && inums[i] != inum)
					++i;
				if (i < n) {
					// The count is one byte wide and stops at 255. Wrapping to 0 would make the
					// cache allocated from it too small.
					if (nalts[i] < 255)
						++nalts[i];
				} else if (n < USB_MAXINTERFACES) {
					// Slots are handed out in order of first appearance. Once USB_MAXINTERFACES
					// are taken, a new number gets none, and parse_interface skips its descriptors
					// because it finds no match.
					inums[n] = inum;
					nalts[n] = 1;
					++n;
				}
			}
		} else if (header->bDescriptorType == USB_DT_INTERFACE_ASSOCIATION) {
			// The pointers refer to the raw bytes. Slots fill from the front without gaps, which
			// dump_config relies on when it stops at the first null one.
			if (iad_num == USB_MAXIADS)
				dev_printk(KERN_WARNING, ddev,
					   "found more Interface Association Descriptors than allocated for in configuration %d\n",
					   cfgno);
			else if (header->bLength >= USB_DT_INTERFACE_ASSOCIATION_SIZE)
				config->intf_assoc[iad_num++] =
					reinterpret_cast<usb_interface_assoc_descriptor *>(header);
		} else if (header->bDescriptorType == USB_DT_DEVICE || header->bDescriptorType == USB_DT_CONFIG) {
			dev_printk(KERN_WARNING, ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n",
				   cfgno, header->bDescriptorType);
		}
		buffer2 += header->bLength;
		size2 -= header->bLength;
	}
	*nfound = n;
	return buffer2 - buffer;
}

// Parses the bytes read of configuration cfgidx into config; 0 or a
// negated error.
int parse_configuration(struct device *ddev, int cfgidx, struct usb_config *config, unsigned char *buffer, int size)
{
	unsigned char *buffer0 = buffer;
	u8 inums[USB_MAXINTERFACES], nalts[USB_MAXINTERFACES];
	int n, i, j;

	// usb_read_configs allocates at least USB_DT_CONFIG_SIZE zeroed bytes, so this copy stays in
	// bounds even when size is smaller. An empty answer leaves type 0 and is refused here.
	memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
	if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE) {
		dev_printk(KERN_ERR, ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
			   config->desc.bDescriptorType, config->desc.bLength);
		config->desc.bNumInterfaces = 0; // no caches to drop
		return -EINVAL;
	}
	int cfgno = config->desc.bConfigurationValue;
	// The device may send fewer bytes than bLength claims; taking the smaller keeps size from
	// going negative.
	int header_len = min_t(int, config->desc.bLength, size);
	buffer += header_len;
	size -= header_len;

	unsigned int nintf_orig = config->desc.bNumInterfaces, nintf = nintf_orig;
	if (nintf > USB_MAXINTERFACES) {
		dev_printk(KERN_WARNING, ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n",
			   cfgno, nintf, USB_MAXINTERFACES);
		nintf = USB_MAXINTERFACES;
	}

	// From here size covers only the walked bytes, in which each descriptor has a length of at
	// least 2 that fits. The searches and parsers below need that.
	size = walk_configuration(ddev, cfgno, config, buffer, size, nintf_orig, inums, nalts, &n);
	// The total is rewritten to what was kept: a 9-byte header followed by 60 walked bytes gives
	// 69, whatever the device claimed.
	config->desc.wTotalLength = buffer + size - buffer0;

	if (n != static_cast<int>(nintf_orig))
		dev_printk(KERN_WARNING, ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n",
			   cfgno, n, plural(n), nintf_orig);
	else if (n == 0)
		dev_printk(KERN_WARNING, ddev, "config %d has no interfaces?\n", cfgno);
	// bNumInterfaces now equals the number of filled slots in inums and nalts, and so the number
	// of caches usb_destroy_configs has to look at.
	config->desc.bNumInterfaces = nintf = n;

	// Numbers should run from 0 to n-1. A gap is only reported, since the slots do not depend on
	// it.
	for (i = 0; i < n; ++i) {
		for (j = 0; j < n; ++j)
			if (inums[j] == i)
				break;
		if (j >= n)
			dev_printk(KERN_WARNING, ddev, "config %d has no interface number %d\n", cfgno, i);
	}

	for (i = 0; i < n; ++i) {
		j = nalts[i];
		if (j > USB_MAXALTSETTING) {
			dev_printk(KERN_WARNING, ddev,
				   "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n",
				   cfgno, inums[i], j, USB_MAXALTSETTING);
			nalts[i] = j = USB_MAXALTSETTING;
		}
		// The settings array follows the struct in the same block. Zeroing leaves num_altsetting
		// at 0, and parse_interface raises it as settings are stored.
		auto *intfc = static_cast<usb_intf_cache *>(
			kzalloc(sizeof(usb_intf_cache) + j * sizeof(usb_altsetting), GFP_KERNEL));
		// After a failure this slot and the later ones are null, because the configs array was
		// zeroed; usb_destroy_configs passes over null slots.
		config->intf_cache[i] = intfc;
		if (!intfc)
			return -ENOMEM;
		// The first reference belongs to the configuration. usb_set_configuration takes a further
		// one for each interface it sets up on the cache.
		kref_init(&intfc->ref);
	}

	config->extra = buffer;
	// What lies before the first interface descriptor belongs to the configuration itself. If
	// there is no interface, the search takes everything and the loop below does not run.
	i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, &n);
	config->extralen = i;
	buffer += i;
	size -= i;

	while (size > 0) {
		int used = parse_interface(ddev, cfgno, config, buffer, size, inums, nalts);
		if (used < 0)
			return used;
		buffer += used;
		size -= used;
	}

	// This check only warns. It goes through nalts, so a duplicate that was counted but skipped
	// shows up as a missing setting number.
	for (i = 0; i < static_cast<int>(nintf); ++i) {
		struct usb_intf_cache *intfc = config->intf_cache[i];
		for (j = 0; j < nalts[i]; ++j) {
			unsigned int k = 0;
			while (k < intfc->num_altsetting && intfc->altsetting[k].desc.bAlternateSetting != j)
				++k;
			if (k >= intfc->num_altsetting)
				dev_printk(KERN_WARNING, ddev, "config %d interface %d has no altsetting %d\n", cfgno,
					   inums[i], j);
		}
	}
	return 0;
}

} // namespace

extern "C" {

void usb_release_interface_cache(struct kref *ref)
{
	// Runs when the last reference is dropped. num_altsetting counts only settings that were
	// begun, so a partly parsed cache is released correctly.
	auto *intfc = container_of(ref, struct usb_intf_cache, ref);
	for (unsigned int j = 0; j < intfc->num_altsetting; j++) {
		kfree(intfc->altsetting[j].endpoint);
		kfree(intfc->altsetting[j].string);
	}
	kfree(intfc);
}

void usb_destroy_configs(struct usb_device *dev)
{
	if (!dev->configs)
		return;
	// This is the count usb_read_configs left behind, which covers each entry that may own memory,
	// including one whose parsing failed.
	int ncfg = dev->descriptor.bNumConfigurations;
	if (dev->raw_descriptors) {
		for (int i = 0; i < ncfg; i++)
			kfree(dev->raw_descriptors[i]);
		kfree(dev->raw_descriptors);
		dev->raw_descriptors = nullptr;
	}
	for (int c = 0; c < ncfg; c++) {
		struct usb_config *cf = &dev->configs[c];
		kfree(cf->string);
		int nintf = min_t(int, cf->desc.bNumInterfaces, USB_MAXINTERFACES);
		for (int i = 0; i < nintf; i++)
			if (cf->intf_cache[i])
				kref_put(&cf->intf_cache[i]->ref, usb_release_interface_cache);
	}
	kfree(dev->configs);
	dev->configs = nullptr;
}

int usb_read_configs(struct usb_device *dev)
{
	struct device *ddev = &dev->dev;
	int ncfg = dev->descriptor.bNumConfigurations;
	int result = 0, cfgno = 0;
	unsigned char *desc;

	// An unauthorized device is not asked for anything: the label sets the count to 0 and the
	// result is 0, not an error.
	if (!dev->authorized)
		goto out_not_authorized;
	if (ncfg > USB_MAXCONFIG) {
		dev_printk(KERN_WARNING, ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg,
			   USB_MAXCONFIG);
		dev->descriptor.bNumConfigurations = ncfg = USB_MAXCONFIG;
	}
	if (ncfg < 1) {
		dev_printk(KERN_ERR, ddev, "no configurations\n");
		return -EINVAL;
	}

	// Preset for the three allocations below. They leave through err2, which keeps
	// bNumConfigurations; the entries are still all zero then, so destroying them frees nothing
	// wrongly.
	result = -ENOMEM;
	dev->configs = static_cast<usb_config *>(kzalloc(ncfg * sizeof(usb_config), GFP_KERNEL));
	if (!dev->configs)
		goto err2;
	dev->raw_descriptors = static_cast<unsigned char **>(kzalloc(ncfg * sizeof(char *), GFP_KERNEL));
	if (!dev->raw_descriptors)
		goto err2;
	desc = static_cast<unsigned char *>(kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL));
	if (!desc)
		goto err2;

	result = 0;
	for (; cfgno < ncfg; cfgno++) {
		// The header first, for the length of the whole.
		result = usb_get_descriptor(dev, USB_DT_CONFIG, cfgno, desc, USB_DT_CONFIG_SIZE);
		// A header that cannot be read ends the list without failing the device: after the break
		// result becomes 0, and the configurations parsed so far remain.
		if (result < 0) {
			dev_printk(KERN_ERR, ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start",
				   result);
			dev_printk(KERN_ERR, ddev, "chopping to %d config(s)\n", cfgno);
			dev->descriptor.bNumConfigurations = cfgno;
			break;
		} else if (result < 4) {
			// wTotalLength sits in bytes 2 and 3, so at least four bytes are needed to learn the
			// full length.
			dev_printk(KERN_ERR, ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno,
				   USB_DT_CONFIG_SIZE, result);
			result = -EINVAL;
			goto err;
		}
		// A claimed total below the header size is raised to it, so that parse_configuration can
		// always copy a whole header.
		int length = max_t(int, reinterpret_cast<usb_config_descriptor *>(desc)->wTotalLength,
				   USB_DT_CONFIG_SIZE);

		// Zeroed: a short answer leaves no stale bytes behind the header.
		auto *bigbuffer = static_cast<unsigned char *>(kzalloc(length, GFP_KERNEL));
		if (!bigbuffer) {
			result = -ENOMEM;
			goto err;
		}
		result = usb_get_descriptor(dev, USB_DT_CONFIG, cfgno, bigbuffer, length);
		if (result < 0) {
			dev_printk(KERN_ERR, ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
			kfree(bigbuffer);
			goto err;
		}
		// Only the length given to the parser shrinks; the allocation keeps its full size.
		if (result < length) {
			dev_printk(KERN_WARNING, ddev, "config index %d descriptor too short (expected %i, got %i)\n",
				   cfgno, length, result);
			length = result;
		}
		// The buffer is handed to the device before parsing, because parsed records point into it
		// and usb_destroy_configs frees it even when parsing fails.
		dev->raw_descriptors[cfgno] = bigbuffer;

		result = parse_configuration(ddev, cfgno, &dev->configs[cfgno], bigbuffer, length);
		if (result < 0) {
			// The failed entry is counted as well, so that usb_destroy_configs releases its raw
			// bytes and any caches already allocated.
			++cfgno;
			goto err;
		}
	}
	result = 0;

err:
	kfree(desc);
out_not_authorized:
	dev->descriptor.bNumConfigurations = cfgno;
err2:
	if (result == -ENOMEM)
		dev_printk(KERN_ERR, ddev, "out of memory\n");
	return result;
}

} // extern "C"
