#pragma once
/* The requests of /dev/hpet and the record the information request fills;
 * plain C so user programs share them. */
struct hpet_info {
	unsigned long long hi_ireqfreq; /* interrupts per second */
	unsigned long long hi_flags; /* 0x10: the timer can be periodic */
	unsigned short hi_hpet;
	unsigned short hi_timer;
};

#define HPET_IE_ON 0x6801
#define HPET_IE_OFF 0x6802
#define HPET_INFO 0x80186803
#define HPET_EPI 0x6804
#define HPET_DPI 0x6805
#define HPET_IRQFREQ 0x40086806
