#pragma once
// A flash device over host memory: reads, writes and erases on a byte
// array, erases finished at once through the completion call.
#include <quarn/errno.h>
#include <quarn/mtd.h>
#include <quarn/string.h>
#include <vector>

struct ram_flash {
	struct mtd_device mtd{};
	std::vector<u8> store;
	std::vector<u32> erased_at; // each erase's address as the device saw it
	int erase_error = 0; // returned at once with fail_addr set, when nonzero
	u32 fail_offset = 0x100; // from the request's address

	ram_flash(const char *name, u32 size, u32 erasesize) : store(size, 0xFF)
	{
		mtd.name = name;
		mtd.size = size;
		mtd.erasesize = erasesize;
		mtd.writesize = 1;
		mtd.flags = MTD_FLAG_WRITEABLE;
		mtd.priv = this;
		mtd.read = read;
		mtd.write = write;
		mtd.erase = erase;
	}
	static ram_flash *of(struct mtd_device *m) { return static_cast<ram_flash *>(m->priv); }
	static int read(struct mtd_device *m, u32 from, size_t len, size_t *retlen, u8 *buf)
	{
		ram_flash *f = of(m);
		*retlen = 0;
		if (!len)
			return 0;
		if (from + len > f->store.size())
			return -EINVAL;
		memcpy(buf, f->store.data() + from, len);
		*retlen = len;
		return 0;
	}
	static int write(struct mtd_device *m, u32 to, size_t len, size_t *retlen, const u8 *buf)
	{
		ram_flash *f = of(m);
		if (to + len > f->store.size())
			return -EINVAL;
		memcpy(f->store.data() + to, buf, len);
		*retlen = len;
		return 0;
	}
	static int erase(struct mtd_device *m, struct mtd_erase_request *req)
	{
		ram_flash *f = of(m);
		f->erased_at.push_back(req->addr);
		if (f->erase_error) {
			req->fail_addr = req->addr + f->fail_offset;
			return f->erase_error;
		}
		memset(f->store.data() + req->addr, 0xFF, req->len);
		req->state = MTD_ERASE_DONE;
		mtd_erase_callback(req);
		return 0;
	}
};
