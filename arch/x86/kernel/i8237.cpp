// The 8237 DMA controllers as the system device "i8237": after a resume
// both are reset and every channel reprogrammed, and the cascade channel
// enabled again, since the firmware may leave them anyhow.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/spinlock.h>
#include <quarn/sysdev.h>
#include <asm/io.h>

#define DMA1_RESET_REG 0x0d
#define DMA2_RESET_REG 0xda
#define DMA1_CLEAR_FF_REG 0x0c
#define DMA2_CLEAR_FF_REG 0xd8
#define DMA2_MASK_REG 0xd4

// Address, count and page ports of channels 0..7 (4..7 count words).
static constexpr u16 dma_addr_port[8] = {0x00, 0x02, 0x04, 0x06, 0xc0, 0xc4, 0xc8, 0xcc};
static constexpr u16 dma_count_port[8] = {0x01, 0x03, 0x05, 0x07, 0xc2, 0xc6, 0xca, 0xce};
static constexpr u16 dma_page_port[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};

// The controllers' registers take two writes through one flip-flop.
static DEFINE_SPINLOCK(i8237_lock);

static void set_channel(unsigned int ch, u32 addr, u32 count)
{
	outb(0, ch < 4 ? DMA1_CLEAR_FF_REG : DMA2_CLEAR_FF_REG);
	u32 a = ch < 4 ? addr : addr >> 1;
	outb((u8)a, dma_addr_port[ch]);
	outb((u8)(a >> 8), dma_addr_port[ch]);
	outb((u8)(addr >> 16), dma_page_port[ch]);
	count--;
	u32 c = ch < 4 ? count : count >> 1;
	outb(0, ch < 4 ? DMA1_CLEAR_FF_REG : DMA2_CLEAR_FF_REG);
	outb((u8)c, dma_count_port[ch]);
	outb((u8)(c >> 8), dma_count_port[ch]);
}

static int i8237A_resume(struct sys_device *)
{
	spin_guard guard(i8237_lock);
	outb(0, DMA1_RESET_REG);
	outb(0, DMA2_RESET_REG);
	for (unsigned int ch = 0; ch < 8; ch++)
		set_channel(ch, 0, 1);
	// Channels 0-3 reach the bus only through the cascade on 4.
	outb(4 & 3, DMA2_MASK_REG);
	return 0;
}

static int i8237A_suspend(struct sys_device *, pm_message_t) { return 0; }

static struct sysdev_class i8237_sysdev_class = {
	.name = "i8237",
	.shutdown = nullptr,
	.suspend = i8237A_suspend,
	.resume = i8237A_resume,
};

static struct sys_device device_i8237A = {
	.id = 0,
	.cls = &i8237_sysdev_class,
};

static int __init i8237_sysdev_init(void)
{
	if (int err = sysdev_class_register(&i8237_sysdev_class); err)
		return err;
	return sysdev_register(&device_i8237A);
}
device_initcall(i8237_sysdev_init);
