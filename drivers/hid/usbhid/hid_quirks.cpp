// Which quirks a USB HID device needs, and the fixes its report
// descriptor needs before it is parsed: built-in tables by vendor and
// product, three vendor ranges, and entries given at boot.
#include <quarn/hid.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/slab.h>
#include "usbhid.h"
namespace {

// An exact vendor and product pair with the bits that go with it, used by two tables that read the
// bits differently. In usbhid_quirk_table they are HIDQ_ flags, handed out by usbhid_lookup_quirk;
// in usbhid_descriptor_fix_table they are masks tested against descriptor_fix::bit. Both scans
// stop at the first row whose vendor is 0, so the closing zero row has to stay last and no real
// row may use vendor 0.
struct quirk_row {
	u16 vendor;
	u16 product;
	u32 bits;
};

// When several rows match, the last one counts.
constexpr quirk_row usbhid_quirk_table[] = {
	{0x09da, 0x0006, HIDQ_WHEEL_BUTTON_7},
	{0x09da, 0x000a, HIDQ_WHEEL_BUTTON_B8},
	{0x04b4, 0x0001, HIDQ_WHEEL_BUTTON_5},
	{0x046d, 0xc101, HIDQ_KEYS_NOT_RELATIVE},
	{0x06d6, 0x0025, HIDQ_BAD_PAD_RANGE},
	{0x06d6, 0x0026, HIDQ_BAD_PAD_RANGE},
	{0x0433, 0x1101, HIDQ_BAD_PAD_RANGE},
	{0x05fe, 0x0014, HIDQ_BAD_PAD_RANGE},
	{0x0810, 0x0001, HIDQ_INPUT_PER_REPORT},
	{0x078b, 0x0010, HIDQ_BAD_PAD_RANGE | HIDQ_INPUT_PER_REPORT},
	{0x078b, 0x0020, HIDQ_BAD_PAD_RANGE | HIDQ_INPUT_PER_REPORT},
	{0x078b, 0x0030, HIDQ_BAD_PAD_RANGE | HIDQ_INPUT_PER_REPORT},
	{0x08b7, 0x0001, HIDQ_BAD_PAD_RANGE},
	{0x073e, 0x0301, HIDQ_BAD_PAD_RANGE},
	{0x06a3, 0xff17, HIDQ_BAD_PAD_RANGE},
	{0x0663, 0x0103, HIDQ_BAD_PAD_RANGE},
	{0x046d, 0xc704, HIDQ_KEEP_DUPLICATES},
	{0x046d, 0xc714, HIDQ_KEEP_DUPLICATES},
	{0x046d, 0xc71f, HIDQ_KEEP_DUPLICATES},
	{0x15a4, 0x9016, HIDQ_FULLSPEED_INTERVAL},
	{0x050d, 0x3201, HIDQ_FORCE_HIDDEV},
	{0x05ac, 0x8241, HIDQ_FORCE_HIDDEV | HIDQ_NO_INPUT},
	{0x05ac, 0x8242, HIDQ_FORCE_HIDDEV | HIDQ_NO_INPUT},
	{0x0419, 0x0001, HIDQ_FORCE_HIDDEV | HIDQ_NO_INPUT},
	{0x045e, 0x003b, HIDQ_FORCE_INPUT},
	{0x0518, 0x0002, HIDQ_HWHEEL_AS_WHEEL},
	{0x06e1, 0xa155, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0001, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0010, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0020, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0021, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0022, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0023, HIDQ_IGNORE_DEVICE},
	{0x08ca, 0x0024, HIDQ_IGNORE_DEVICE},
	{0x16ca, 0x1502, HIDQ_IGNORE_DEVICE},
	{0x058f, 0x9720, HIDQ_IGNORE_DEVICE},
	{0x0b05, 0x1726, HIDQ_IGNORE_DEVICE},
	{0x0c98, 0x1140, HIDQ_IGNORE_DEVICE},
	{0x1677, 0x0103, HIDQ_IGNORE_DEVICE},
	{0x10c4, 0x818a, HIDQ_IGNORE_DEVICE},
	{0x0d8c, 0x000e, HIDQ_IGNORE_DEVICE},
	{0x04b4, 0x5500, HIDQ_IGNORE_DEVICE},
	{0x04b4, 0x7417, HIDQ_IGNORE_DEVICE},
	{0x1163, 0x0100, HIDQ_IGNORE_DEVICE},
	{0x1163, 0x0200, HIDQ_IGNORE_DEVICE},
	{0x0d7f, 0x0100, HIDQ_IGNORE_DEVICE},
	{0x0dfc, 0x0001, HIDQ_IGNORE_DEVICE},
	{0x0dfc, 0x0002, HIDQ_IGNORE_DEVICE},
	{0x0dfc, 0x0003, HIDQ_IGNORE_DEVICE},
	{0x0dfc, 0x0004, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0038, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0039, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0040, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0044, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0045, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0051, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0053, HIDQ_IGNORE_DEVICE},
	{0x06c2, 0x0058, HIDQ_IGNORE_DEVICE},
	{0x08f2, 0x007f, HIDQ_IGNORE_DEVICE},
	{0x08f2, 0x00ce, HIDQ_IGNORE_DEVICE},
	{0x08f2, 0x00f4, HIDQ_IGNORE_DEVICE},
	{0x0971, 0x2005, HIDQ_IGNORE_DEVICE},
	{0x077d, 0x0410, HIDQ_IGNORE_DEVICE},
	{0x077d, 0x04aa, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0090, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0100, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0101, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0103, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0104, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0105, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0106, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0107, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0108, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0200, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0201, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0202, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0203, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0204, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0205, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0206, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0207, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0300, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0301, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0302, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0303, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0304, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0305, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0306, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0307, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0308, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0309, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0400, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0401, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0402, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0403, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0404, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0405, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0500, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0501, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0502, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0503, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x0504, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1000, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1001, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1002, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1003, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1004, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1005, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1006, HIDQ_IGNORE_DEVICE},
	{0x078c, 0x1007, HIDQ_IGNORE_DEVICE},
	{0x0718, 0xd000, HIDQ_IGNORE_DEVICE},
	{0x084e, 0x1001, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1000, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1010, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1020, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1080, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1081, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1090, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1100, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1101, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x1200, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x2000, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x2010, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x2020, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x2030, HIDQ_IGNORE_DEVICE},
	{0x0f11, 0x2040, HIDQ_IGNORE_DEVICE},
	{0x09db, 0x0076, HIDQ_IGNORE_DEVICE},
	{0x09db, 0x007a, HIDQ_IGNORE_DEVICE},
	{0x0463, 0xffff, HIDQ_IGNORE_DEVICE},
	{0x0463, 0x0001, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x0064, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x0078, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x0082, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x00c8, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x00d0, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x00da, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x012c, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x0190, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x01f4, HIDQ_IGNORE_DEVICE},
	{0x0a07, 0x0258, HIDQ_IGNORE_DEVICE},
	{0x134c, 0x0001, HIDQ_IGNORE_DEVICE},
	{0x134c, 0x0002, HIDQ_IGNORE_DEVICE},
	{0x134c, 0x0003, HIDQ_IGNORE_DEVICE},
	{0x134c, 0x0004, HIDQ_IGNORE_DEVICE},
	{0x15c2, 0x0038, HIDQ_IGNORE_DEVICE},
	{0x08f7, 0x0001, HIDQ_IGNORE_DEVICE},
	{0x08f7, 0x0002, HIDQ_IGNORE_DEVICE},
	{0x08f7, 0x0003, HIDQ_IGNORE_DEVICE},
	{0x08f7, 0x0004, HIDQ_IGNORE_DEVICE},
	{0x08f7, 0x0006, HIDQ_IGNORE_DEVICE},
	{0x0925, 0x8104, HIDQ_IGNORE_DEVICE},
	{0x0925, 0x8101, HIDQ_IGNORE_DEVICE},
	{0x0925, 0x8201, HIDQ_IGNORE_DEVICE},
	{0x6993, 0xb001, HIDQ_IGNORE_DEVICE},
	{0x0460, 0x0004, HIDQ_IGNORE_DEVICE},
	{0x0460, 0x0008, HIDQ_IGNORE_DEVICE},
	{0x04d8, 0x0032, HIDQ_IGNORE_DEVICE},
	{0x04d8, 0x0033, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc30a, HIDQ_SKIP_DOUBLED_WHEEL | HIDQ_EXPANDED_KEYMAP},
	{0x046d, 0xc512, HIDQ_SKIP_DOUBLED_WHEEL | HIDQ_EXPANDED_KEYMAP},
	{0x045e, 0x00db, HIDQ_FAVORITE_KEYS},
	{0x045e, 0x00f9, HIDQ_FAVORITE_KEYS},
	{0x05ac, 0x0304, HIDQ_SWAP_BUTTONS_WHEEL | HIDQ_INVERT_HWHEEL},
	{0x0810, 0x0001, HIDQ_INPUT_PER_REPORT | HIDQ_NO_OUTPUT_INPUT},
	{0x0b43, 0x0003, HIDQ_INPUT_PER_REPORT},
	{0x054c, 0x0268, HIDQ_FORCE_HIDDEV | HIDQ_CONTROLLER_INIT_REPORT},
	{0x0557, 0x2004, HIDQ_NO_INITIAL_GET},
	{0x0557, 0x2202, HIDQ_NO_INITIAL_GET},
	{0x0557, 0x2204, HIDQ_NO_INITIAL_GET},
	{0x0557, 0x2205, HIDQ_NO_INITIAL_GET},
	{0x0557, 0x2208, HIDQ_NO_INITIAL_GET},
	{0x0c0b, 0x5fab, HIDQ_NO_INITIAL_GET},
	{0x04e7, 0x0020, HIDQ_NO_INITIAL_GET},
	{0x046d, 0xc215, HIDQ_NO_INITIAL_GET},
	{0x046d, 0xc294, HIDQ_NO_INITIAL_GET},
	{0x045e, 0x009d, HIDQ_NO_INITIAL_GET},
	{0x18b1, 0x0037, HIDQ_NO_INITIAL_GET},
	{0x0430, 0xcdab, HIDQ_NO_INITIAL_GET},
	{0x062a, 0x0201, HIDQ_NO_INITIAL_GET},
	{0x0925, 0x8866, HIDQ_NO_INITIAL_GET | HIDQ_INPUT_PER_REPORT | HIDQ_NO_OUTPUT_INPUT},
	{0x0925, 0x8800, HIDQ_NO_INITIAL_GET | HIDQ_INPUT_PER_REPORT},
	{0x6677, 0x8802, HIDQ_NO_INITIAL_GET | HIDQ_INPUT_PER_REPORT},
	{0x05ac, 0x020e, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x020f, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0214, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0216, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0217, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0219, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x021a, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x021c, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0229, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x022a, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x022b, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x030a, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x030b, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0215, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION | HIDQ_APPLE_ISO},
	{0x05ac, 0x0218, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION | HIDQ_APPLE_ISO},
	{0x05ac, 0x021b, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION | HIDQ_APPLE_ISO},
	{0x05ac, 0x0220, HIDQ_APPLE_FN},
	{0x05ac, 0x0222, HIDQ_APPLE_FN},
	{0x05ac, 0x0221, HIDQ_APPLE_FN | HIDQ_APPLE_ISO},
	{0x05ac, 0x022c, HIDQ_APPLE_FN | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x022e, HIDQ_APPLE_FN | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x022d, HIDQ_APPLE_FN | HIDQ_APPLE_ISO | HIDQ_NUMLOCK_EMULATION},
	{0x05ac, 0x0223, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE},
	{0x05ac, 0x0225, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE},
	{0x05ac, 0x0230, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE},
	{0x05ac, 0x0232, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE},
	{0x05ac, 0x0224, HIDQ_APPLE_FN | HIDQ_APPLE_ISO | HIDQ_IGNORE_MOUSE},
	{0x05ac, 0x0231, HIDQ_APPLE_FN | HIDQ_APPLE_ISO | HIDQ_IGNORE_MOUSE},
	{0x413c, 0x2005, HIDQ_RESET_LEDS},
	{0x046d, 0xc311, HIDQ_RESET_LEDS},
	{0x046d, 0xc110, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc111, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc112, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc113, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc114, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc115, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc116, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc117, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc118, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc119, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc11a, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc11b, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc11c, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc11d, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc11e, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc11f, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc120, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc121, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc122, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc123, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc124, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc125, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc126, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc127, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc128, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc129, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc12a, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc12b, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc12c, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc12d, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc12e, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc12f, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc130, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc131, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc132, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc133, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc134, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc135, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc136, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc137, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc138, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc139, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc13a, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc13b, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc13c, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc13d, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc13e, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc13f, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc140, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc141, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc142, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc143, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc144, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc145, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc146, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc147, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc148, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc149, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc14a, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc14b, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc14c, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc14d, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc14e, HIDQ_IGNORE_DEVICE},
	{0x046d, 0xc14f, HIDQ_IGNORE_DEVICE},
	{0x0400, 0xc359, HIDQ_IGNORE_DEVICE},
	{0x0458, 0x5003, HIDQ_IGNORE_DEVICE},
	{0, 0, 0},
};
// The count includes the closing zero row, so 278 rows can match a device. Adding or dropping a
// row breaks the build until this number is changed with it.
static_assert(sizeof(usbhid_quirk_table) / sizeof(usbhid_quirk_table[0]) == 279);

// Every matching row applies.
constexpr quirk_row usbhid_descriptor_fix_table[] = {
	{0x046a, 0x0023, 0x001}, {0x046d, 0xc513, 0x002}, {0x046d, 0xc50c, 0x002}, {0x046d, 0xc517, 0x002},
	{0x045e, 0x00f9, 0x080}, {0x0566, 0x3004, 0x020}, {0x05ac, 0x021c, 0x010}, {0x18b1, 0x0037, 0x008},
	{0x0419, 0x0001, 0x040}, {0x04fc, 0x05d8, 0x100}, {0x04b4, 0xde61, 0x004}, {0x04b4, 0xde64, 0x004},
	{0, 0, 0},
};

// A quirk entry added at run time, allocated by usbhid_add_dynamic_quirk and owned by dquirks_list
// from then on. It is freed when a newer entry for the same vendor and product takes its place, or
// when usbhid_free_dynamic_quirks empties the list, so no pointer to it may be kept once
// dquirks_rwsem is released.
struct quirks_list_struct {
	u16 vendor;
	u16 product;
	u32 bits;
	struct list_head node;
};

// Holds at most one entry for a vendor and product pair, because an add replaces a match instead
// of appending. The lookup can therefore stop at its first match here.
LIST_HEAD(dquirks_list);
// Guards dquirks_list and the entries on it: adding and freeing take it for writing, the lookup
// for reading. It is a sleeping lock, so these functions must not be called from interrupt
// context.
DECLARE_RWSEM(dquirks_rwsem);

// One parameter text: 0 with the three numbers, else -1.
int parse_quirk_text(const char *text, u16 *vendor, u16 *product, u32 *bits)
{
	// The caller's variables are written only after all three numbers were read, so a failed parse
	// leaves them as they were.
	unsigned short v = 0, p = 0;
	unsigned int b = 0;
	// The 0x before each number is literal text and has to be there. For example 0x046d:0xc110:0x4
	// gives vendor 0x046d, product 0xc110 and bits 0x4, while 046d:c110:4 returns -1.
	if (sscanf(text, "0x%hx:0x%hx:0x%x", &v, &p, &b) != 3)
		return -1;
	*vendor = v;
	*product = p;
	*bits = b;
	return 0;
}

} // namespace

// Adds an entry, or replaces the one already held for the same vendor and product. Returns 0 on
// success, -22 for vendor 0 and -12 when the allocation fails; both failures leave the list
// unchanged. Bits may be 0: the lookup then returns that 0 and so switches off the built-in row
// for the device.
extern "C" int usbhid_add_dynamic_quirk(u16 vendor, u16 product, u32 bits)
{
	if (vendor == 0) {
		dbg_usbhid("%s: Cannot add a quirk with idVendor = 0\n");
		return -22;
	}
	// Allocated before the lock is taken, since GFP_KERNEL may sleep for a while and readers would
	// have to wait. The entry is also filled in completely before a reader can reach it.
	auto *q = static_cast<struct quirks_list_struct *>(kzalloc(sizeof(struct quirks_list_struct), GFP_KERNEL));
	if (!q) {
		dbg_usbhid("%s: Could not allocate quirks_list_struct\n");
		return -12;
	}
	q->vendor = vendor;
	q->product = product;
	q->bits = bits;
	// Search and change happen under one hold of the lock. Otherwise two adds for the same device
	// could both miss the match and both append.
	write_guard g(dquirks_rwsem);
	struct quirks_list_struct *old;
	list_for_each_entry(old, &dquirks_list, node) {
		if (old->vendor == vendor && old->product == product) {
			// The new node takes the old one's place in the list, and only then is the old entry
			// freed. The loop must not go on after the kfree, because its next step would read
			// old->node.
			list_replace(&old->node, &q->node);
			kfree(old);
			return 0;
		}
	}
	list_add_tail(&q->node, &dquirks_list);
	return 0;
}

// Empties the list and frees its entries. The list head stays valid, so entries can be added again
// afterwards, and an empty list is no special case.
extern "C" void usbhid_free_dynamic_quirks(void)
{
	write_guard g(dquirks_rwsem);
	struct quirks_list_struct *q, *next;
	// The _safe form fetches the next entry before the body runs; the plain form would read the
	// link of an entry that was just freed.
	list_for_each_entry_safe(q, next, &dquirks_list, node) {
		list_del(&q->node);
		kfree(q);
	}
}

// Adds up to four parameter texts to the dynamic list, stopping at the first null one. A text that
// fails is logged and skipped, so those after it still count, and the result is 0 in each case.
// When two texts name the same device, the later one replaces the earlier.
extern "C" int usbhid_quirks_init(char **texts)
{
	for (int n = 0; n < 4 && texts[n]; n++) {
		u16 vendor, product;
		u32 bits;
		// The || keeps usbhid_add_dynamic_quirk from running after a failed parse, when vendor,
		// product and bits have no value yet.
		if (parse_quirk_text(texts[n], &vendor, &product, &bits) ||
		    usbhid_add_dynamic_quirk(vendor, product, bits))
			printk(KERN_WARNING "Could not parse HID quirk module param %s\n", texts[n]);
	}
	return 0;
}

// Returns the quirk bits from the first source that knows the device: the vendor ranges, then the
// dynamic list, then the built-in table. Sources are not combined, so a dynamic entry has to
// repeat each built-in bit that should stay in force. A device found nowhere gets 0.
extern "C" u32 usbhid_lookup_quirk(u16 vendor, u16 product)
{
	// Tested before the list, so a dynamic entry cannot change the answer for these devices.
	// Vendor 0x056a matches with any product; for 0x07c0 both ends of the range count, so 0x15ff
	// matches and 0x1600 does not.
	if (vendor == 0x056a || (vendor == 0x07c0 && product >= 0x1500 && product <= 0x15ff))
		return HIDQ_IGNORE_DEVICE;
	// Covers the 256 products from 0x0300 to 0x03ff. With this bit in hid->quirks,
	// usbhid_queue_report drops requests that read from the device.
	if (vendor == 0x0404 && product >= 0x0300 && product <= 0x03ff)
		return HIDQ_NO_INITIAL_GET;
	{
		// The inner block releases the read lock before the built-in table is scanned; that table
		// is constant and needs no lock.
		read_guard g(dquirks_rwsem);
		struct quirks_list_struct *q;
		list_for_each_entry(q, &dquirks_list, node) {
			if (q->vendor == vendor && q->product == product) {
				dbg_usbhid("%s: Found dynamic quirk 0x%x for USB HID vendor 0x%hx prod 0x%hx\n", q->bits,
					   vendor, product);
				// The bits are copied out while the lock is held, so the entry may be replaced or
				// freed as soon as this returns.
				return q->bits;
			}
		}
	}
	const quirk_row *found = nullptr;
	// Runs on to the zero row and overwrites found at each match, which makes the last one win.
	// 0x0810:0x0001 has two rows, and the later one adds HIDQ_NO_OUTPUT_INPUT; stopping at the
	// first match would lose that bit.
	for (const quirk_row *r = usbhid_quirk_table; r->vendor; r++)
		if (r->vendor == vendor && r->product == product)
			found = r;
	if (!found)
		return 0;
	dbg_usbhid("%s: Found squirk 0x%x for USB HID vendor 0x%hx prod 0x%hx\n", found->bits, vendor, product);
	return found->bits;
}

namespace {

// A byte of a report descriptor, given by its offset from the start. The value is one to compare
// with in descriptor_fix::want and one to store in descriptor_fix::set.
struct byte_at {
	u16 offset;
	u8 value;
};

// A correction for one known descriptor. The row is chosen by bit, then held back unless the size
// and the expected bytes fit, and only then written by apply_fix.
struct descriptor_fix {
	u32 bit;
	// The smallest descriptor length accepted, or the only one when exact is set. It must be
	// greater than the highest offset in want and set, since apply_fix makes no other bounds
	// check: the row for 0x001 touches offset 17 and so asks for 18 bytes.
	u32 min_size;
	bool exact;
	byte_at want[7];
	// How many entries of want are in use. The rest of the array is zero-filled, and reading past
	// the count would demand that byte 0 be 0.
	u32 want_count;
	byte_at set[4];
	// How many entries of set are in use. Going past the count would store 0 in byte 0 of the
	// descriptor.
	u32 set_count;
	const char *message; // null: the usage-range swap
};

// The bit values are shared with usbhid_descriptor_fix_table and with the texts given to
// usbhid_fix_descriptor, so they cannot be renumbered alone. In the rows that have a message, the
// stored bytes overwrite at least one expected byte with another value. Such a row no longer
// matches once applied, and asking for it twice changes nothing.
constexpr descriptor_fix descriptor_fixes[] = {
	{0x001, 18, false, {{11, 0x3c}, {12, 0x02}}, 2, {{11, 0xff}, {16, 0xff}, {12, 0x03}, {17, 0x03}}, 4,
	 KERN_INFO "Fixing up Cherry Cymotion report descriptor\n"},
	{0x002, 91, false, {{83, 0x26}, {84, 0x8c}, {85, 0x02}}, 3,
	 {{84, 0x4d}, {89, 0x4d}, {85, 0x10}, {90, 0x10}}, 4,
	 KERN_INFO "Fixing up Logitech keyboard report descriptor\n"},
	{0x004, 5, false, {}, 0, {}, 0, nullptr},
	{0x008, 62, false, {{39, 0x2a}, {40, 0xf5}, {41, 0x00}, {59, 0x26}, {60, 0xf9}, {61, 0x00}}, 6,
	 {{40, 0xfa}, {60, 0xfa}}, 2, KERN_INFO "Fixing up Petalynx Maxter Remote report descriptor\n"},
	{0x010, 60, false, {{53, 0x65}, {59, 0x65}}, 2, {{53, 0xe7}, {59, 0xe7}}, 2,
	 KERN_INFO "Fixing up MacBook JIS keyboard report descriptor\n"},
	{0x020, 31, false, {{29, 0x05}, {30, 0x09}}, 2, {{30, 0x0c}}, 1,
	 KERN_INFO "Fixing up button/consumer in HID report descriptor\n"},
	{0x040, 183, false, {{175, 0x25}, {176, 0x40}, {177, 0x75}, {178, 0x30}, {179, 0x95}, {180, 0x01}, {182, 0x40}}, 7,
	 {{176, 0xff}, {178, 0x08}, {180, 0x06}, {182, 0x42}}, 4, KERN_INFO "Fixing up Samsung IrDA report descriptor\n"},
	{0x080, 571, true, {{557, 0x19}, {559, 0x29}}, 2, {{557, 0x35}, {559, 0x45}}, 2,
	 KERN_INFO "Fixing up Microsoft Wireless Receiver Model 1028 report descriptor\n"},
	{0x100, 112, false, {{104, 0x26}, {105, 0x80}, {106, 0x03}}, 3,
	 {{105, 0x03}, {110, 0x03}, {106, 0x21}, {111, 0x21}}, 4,
	 KERN_INFO "Fixing up Sunplus Wireless Desktop report descriptor\n"},
};

// Carries out one row in place, without changing the descriptor's length. It is all or nothing: a
// wrong size or a single unexpected byte returns before the first write.
void apply_fix(const descriptor_fix &f, u8 *bytes, unsigned int size)
{
	// The row for 0x080 is exact and takes 571 bytes and nothing else, while the row for 0x010
	// takes 60 bytes or more.
	if (f.exact ? size != f.min_size : size < f.min_size)
		return;
	for (u32 n = 0; n < f.want_count; n++)
		if (bytes[f.want[n].offset] != f.want[n].value)
			return;
	printk("%s", f.message);
	for (u32 n = 0; n < f.set_count; n++)
		bytes[f.set[n].offset] = f.set[n].value;
}

// A Usage Maximum placed before its Usage Minimum: the pair is swapped.
void swap_usage_range(u8 *bytes, unsigned int size)
{
	// The size is unsigned, so for 0 to 3 bytes the size - 4 below would wrap to a huge loop
	// bound.
	if (size < 5)
		return;
	// The last i is size - 5, which keeps i + 3 inside the buffer. With 5 bytes only i = 0 is
	// tried.
	for (unsigned int i = 0; i < size - 4; i++) {
		if (bytes[i] != 0x29 || bytes[i + 2] != 0x19)
			continue;
		// Kept aside because the next lines overwrite it. For example 29 e7 19 e0 becomes 19 e0 29
		// e7: each value moves together with its own tag.
		u8 max = bytes[i + 1];
		bytes[i] = 0x19;
		bytes[i + 1] = bytes[i + 3];
		bytes[i + 2] = 0x29;
		bytes[i + 3] = max;
	}
}

} // namespace

// Runs the fixes whose bit is set, in table order, each working on the bytes the ones before it
// left. Bits without a row are ignored, and bits 0 leaves the descriptor alone.
extern "C" void usbhid_apply_descriptor_fixups(u32 bits, u8 *bytes, unsigned int size)
{
	for (const descriptor_fix &f : descriptor_fixes) {
		if (!(bits & f.bit))
			continue;
		// A row without a message has no fixed offsets; its pattern is searched for through the
		// whole descriptor instead.
		if (f.message)
			apply_fix(f, bytes, size);
		else
			swap_usage_range(bytes, size);
	}
}

// Applies the built-in fixes first and then those from the texts, so a text can add a fix but
// cannot take a built-in one away. The third number of a text selects rows of descriptor_fixes
// here, not HIDQ_ flags as in usbhid_quirks_init.
extern "C" void usbhid_fix_descriptor(u16 vendor, u16 product, u8 *bytes, unsigned int size, char **texts)
{
	for (const quirk_row *r = usbhid_descriptor_fix_table; r->vendor; r++)
		if (r->vendor == vendor && r->product == product)
			usbhid_apply_descriptor_fixups(r->bits, bytes, size);
	// The texts are parsed anew on each call and nothing is kept, so a malformed one is logged
	// again for each descriptor.
	for (int n = 0; n < 4 && texts[n]; n++) {
		u16 v, p;
		u32 bits;
		if (parse_quirk_text(texts[n], &v, &p, &bits)) {
			printk(KERN_WARNING "Could not parse HID quirk module param %s\n", texts[n]);
			continue;
		}
		if (v == vendor && p == product)
			usbhid_apply_descriptor_fixups(bits, bytes, size);
	}
}
