#pragma once
// The mouse multiplexer: records shared by mousedev.cpp and its tests.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/input.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

#define MOUSEDEV_MINOR_BASE 32
#define MOUSEDEV_MINORS 32
#define MOUSEDEV_MIX 31
#define MOUSEDEV_PACKET_QUEUE 16

struct fasync_struct;

struct mousedev_hw_data {
	int dx, dy, dz;
	int x, y;
	int abs_event;
	unsigned long buttons;
};

struct mousedev {
	int exist;
	int open;
	int minor;
	char name[16];
	struct input_handle handle;
	struct wait_queue_head wait;
	struct list_head client_list; // changed under client_lock, walked under RCU
	spinlock_t client_lock;
	struct mutex mutex;
	struct device dev;

	struct list_head mixdev_node;
	int mixdev_open;

	struct mousedev_hw_data packet;
	unsigned int pkt_count;
	int old_x[4], old_y[4];
	int frac_dx, frac_dy;
	unsigned long touch;
};

enum mousedev_emul { MOUSEDEV_EMUL_PS2, MOUSEDEV_EMUL_IMPS, MOUSEDEV_EMUL_EXPS };

struct mousedev_motion {
	int dx, dy, dz;
	unsigned long buttons;
};

struct mousedev_client {
	struct fasync_struct *fasync;
	struct mousedev *mousedev;
	struct list_head node;

	struct mousedev_motion packets[MOUSEDEV_PACKET_QUEUE];
	unsigned int head, tail;
	irq_spinlock_t packet_lock; // taken by the event path too
	int pos_x, pos_y;

	signed char ps2[6];
	unsigned char ready, buffer, bufsiz;
	unsigned char imexseq, impsseq;
	enum mousedev_emul mode;
	unsigned long last_buttons;
};

extern unsigned int mousedev_xres, mousedev_yres, mousedev_tap_time;
extern struct input_handler mousedev_handler;
extern struct mousedev *mousedev_mix;

// The reader's side, for tests that drive a client without a file.
void mousedev_packet(struct mousedev_client *client, signed char *ps2_data);
void mousedev_client_write_byte(struct mousedev_client *client, unsigned char c);
// Opens (or closes) the device for a reader; "mice" opens its members.
int mousedev_open_device(struct mousedev *mousedev);
void mousedev_close_device(struct mousedev *mousedev);
void mousedev_attach_client(struct mousedev *mousedev, struct mousedev_client *client);
void mousedev_detach_client(struct mousedev *mousedev, struct mousedev_client *client);
int mousedev_init(void);
