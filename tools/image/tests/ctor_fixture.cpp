// Links alone against the kernel's linker script: the symbols the script's
// checks name, and with PLANT_CONSTRUCTOR a global that needs a
// constructor at run time.
extern "C" {
__attribute__((section(".bss.zero_page"), aligned(4096))) char empty_zero_page[4096];
volatile unsigned long jiffies_64;
// Referenced from the entry, so that section collection keeps them.
void image_entry(void) { empty_zero_page[0] = (char)jiffies_64; }
}

#ifdef PLANT_CONSTRUCTOR
static int read_jiffies(void) { return (int)jiffies_64; }
int planted = read_jiffies();
#endif
