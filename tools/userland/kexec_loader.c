/*
 * Loads a flat Quarn image to be started in place of the running kernel:
 *
 *   kexec_loader [-p] [-e] IMAGE COMMAND-LINE
 *
 * The image goes where a boot loader would put it (physical 0x200000), or
 * with -p 2 MiB into the "Crash kernel" area as the dump kernel. A second
 * segment holds the boot page (the memory map from /sys/firmware/memmap,
 * or with -p the crash area as the only RAM; the command line) and a stub
 * that sets RSI to it and jumps to the image, since the kernel clears
 * every register before the jump. -e starts the loaded image at once.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <quarn/kexec_abi.h>

#define NR_KEXEC_LOAD 246
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 672274793u
#define REBOOT_CMD_KEXEC 0x45584543u

#define PAGE 4096ul
#define MIB (1ul << 20)
#define IMAGE_PHYS 0x200000ul
/* The kernel's uninitialised data and first tables lie beyond its file. */
#define IMAGE_HEADROOM (8 * MIB)
#define BOOT_PAGE_BYTES 8192
#define CMDLINE_BYTES 2048
#define MAP_MAX 128

struct map_entry {
	uint64_t addr, size;
	uint32_t type;
} __attribute__((packed));

static void die(const char *what)
{
	fprintf(stderr, "kexec_loader: %s: %s\n", what, strerror(errno));
	exit(1);
}

static int read_line(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	buf[strcspn(buf, "\n")] = 0;
	return 0;
}

static uint32_t map_type(const char *name)
{
	if (!strcmp(name, "System RAM"))
		return 1;
	if (!strcmp(name, "ACPI Tables"))
		return 3;
	if (!strcmp(name, "ACPI Non-volatile Storage"))
		return 4;
	return 2;
}

/* The firmware's map as this kernel was given it; with a crash area, its
 * RAM is that area alone (the rest is the crashed kernel's). */
static int build_map(struct map_entry *map, uint64_t crash_start, uint64_t crash_end)
{
	int n = 0;
	for (int i = 0; n < MAP_MAX; i++) {
		char path[64], start[32], end[32], type[64];
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/start", i);
		if (read_line(path, start, sizeof(start)))
			break;
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/end", i);
		if (read_line(path, end, sizeof(end)))
			break;
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/type", i);
		if (read_line(path, type, sizeof(type)))
			break;
		uint64_t s = strtoull(start, NULL, 0), e = strtoull(end, NULL, 0);
		uint32_t t = map_type(type);
		if (crash_end && t == 1)
			continue;
		map[n++] = (struct map_entry){s, e - s + 1, t};
	}
	if (crash_end && n < MAP_MAX)
		map[n++] = (struct map_entry){crash_start, crash_end - crash_start + 1, 1};
	return n;
}

static int crash_area(uint64_t *start, uint64_t *end)
{
	FILE *f = fopen("/proc/iomem", "r");
	if (!f)
		return -1;
	char line[160];
	int found = -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned long long s, e;
		if (strstr(line, ": Crash kernel") && sscanf(line, " %llx-%llx", &s, &e) == 2) {
			*start = s;
			*end = e;
			found = 0;
		}
	}
	fclose(f);
	return found;
}

static void *read_image(const char *path, size_t *size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		die(path);
	struct stat st;
	if (fstat(fd, &st))
		die(path);
	char *buf = malloc(st.st_size);
	if (!buf)
		die("malloc");
	size_t got = 0;
	while (got < (size_t)st.st_size) {
		ssize_t n = read(fd, buf + got, st.st_size - got);
		if (n <= 0)
			die(path);
		got += n;
	}
	close(fd);
	*size = got;
	return buf;
}

int main(int argc, char **argv)
{
	int crash = 0, start_now = 0, opt;
	while ((opt = getopt(argc, argv, "pe")) != -1) {
		if (opt == 'p')
			crash = 1;
		else if (opt == 'e')
			start_now = 1;
		else
			return 2;
	}
	if (argc - optind != 2) {
		fprintf(stderr, "usage: kexec_loader [-p] [-e] IMAGE COMMAND-LINE\n");
		return 2;
	}
	size_t image_size;
	void *image = read_image(argv[optind], &image_size);
	const char *cmdline = argv[optind + 1];
	if (strlen(cmdline) >= CMDLINE_BYTES) {
		fprintf(stderr, "kexec_loader: command line too long\n");
		return 2;
	}

	uint64_t crash_start = 0, crash_end = 0;
	unsigned long image_phys = IMAGE_PHYS;
	if (crash) {
		if (crash_area(&crash_start, &crash_end)) {
			fprintf(stderr, "kexec_loader: no Crash kernel area in /proc/iomem\n");
			return 1;
		}
		/* The image moves in 2 MiB steps only. */
		image_phys = ((crash_start + 2 * MIB - 1) & ~(2 * MIB - 1)) + 2 * MIB;
	}
	unsigned long image_memsz = ((image_size + 2 * MIB - 1) & ~(2 * MIB - 1)) + IMAGE_HEADROOM;
	unsigned long data_phys = image_phys + image_memsz;

	/* The data segment: boot page, command line, stub. */
	static unsigned char data[4 * PAGE] __attribute__((aligned(4096)));
	_Static_assert(BOOT_PAGE_BYTES + CMDLINE_BYTES + 32 <= sizeof(data), "data page room");
	unsigned char *bp = data;
	struct map_entry map[MAP_MAX];
	int entries = build_map(map, crash_start, crash_end);
	if (entries <= 0) {
		fprintf(stderr, "kexec_loader: no memory map in /sys/firmware/memmap\n");
		return 1;
	}
	bp[0x07] = 80;
	bp[0x0e] = 25;
	bp[0x0f] = 1;
	bp[0x1e8] = (unsigned char)entries;
	memcpy(bp + 0x2d0, map, entries * sizeof(map[0]));
	bp[0x210] = 0xff;
	*(uint16_t *)(bp + 0x206) = 0x0209;
	*(uint32_t *)(bp + 0x228) = (uint32_t)(data_phys + BOOT_PAGE_BYTES);
	strcpy((char *)data + BOOT_PAGE_BYTES, cmdline);

	unsigned long stub_phys = data_phys + BOOT_PAGE_BYTES + CMDLINE_BYTES;
	unsigned char *stub = data + BOOT_PAGE_BYTES + CMDLINE_BYTES;
	uint64_t boot_page = data_phys, entry = image_phys;
	stub[0] = 0x48, stub[1] = 0xbe; /* movabs $boot_page, %rsi */
	memcpy(stub + 2, &boot_page, 8);
	stub[10] = 0x48, stub[11] = 0xb8; /* movabs $entry, %rax */
	memcpy(stub + 12, &entry, 8);
	stub[20] = 0xff, stub[21] = 0xe0; /* jmp *%rax */

	struct kexec_segment segs[2] = {
		{image, image_size, image_phys, image_memsz},
		{data, sizeof(data), data_phys, sizeof(data)},
	};
	if (crash && data_phys + sizeof(data) - 1 > crash_end) {
		fprintf(stderr, "kexec_loader: the image does not fit the crash area\n");
		return 1;
	}
	if (syscall(NR_KEXEC_LOAD, stub_phys, 2ul, segs, crash ? KEXEC_ON_CRASH : 0ul))
		die("kexec_load");
	printf("kexec_loader: %s image at 0x%lx, boot page at 0x%lx, %d map entries, entry 0x%lx\n",
	       crash ? "crash" : "normal", image_phys, data_phys, entries, stub_phys);
	fflush(stdout);
	if (start_now) {
		syscall(SYS_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_KEXEC, NULL);
		die("reboot");
	}
	return 0;
}
