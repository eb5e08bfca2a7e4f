#pragma once
// The PS/2 command protocol over a serio port: a protocol driver sends a
// command and its parameters and sleeps while its interrupt routine feeds
// the acknowledgements and response bytes back through ps2_handle_ack and
// ps2_handle_response.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>

struct serio;

// ps2dev.flags
#define PS2_FLAG_ACK 0x01    // an acknowledgement is awaited
#define PS2_FLAG_CMD 0x02    // response bytes are awaited
#define PS2_FLAG_CMD1 0x04   // the first response byte is awaited
#define PS2_FLAG_WAITID 0x08 // get-id: some mice answer without an acknowledgement

#define PS2_RET_ACK 0xfa
#define PS2_RET_NAK 0xfe // refused: send again

// Command words: bits 12-15 count parameter bytes, bits 8-11 response bytes.
#define PS2_CMD_GETID 0x02f2
#define PS2_CMD_RESET_BAT 0x02ff

#define PS2_MAX_RESPONSE 6

struct ps2dev {
	struct serio *serio;
	// One command at a time.
	struct mutex cmd_mutex;
	struct wait_queue_head wait; // the sender

	// under serio->lock (the interrupt path held off):
	unsigned long flags;
	unsigned char cmdbuf[PS2_MAX_RESPONSE]; // filled from the top down
	unsigned char cmdcnt;                   // response bytes still expected
	unsigned char nak;                      // 1 until the last byte sent is acknowledged
};

EXTERN_C_BEGIN
void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
// 0 when the device acknowledged the byte, -1 otherwise.
[[nodiscard]] int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, int timeout);
// Swallows up to count bytes (at most 6) or until timeout ms pass.
void ps2_drain(struct ps2dev *ps2dev, int count, int timeout);
// Sends the command and its parameters from param and reads the response
// back into param; 0 or -1.
[[nodiscard]] int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
int ps2_is_keyboard_id(unsigned char id);
// From the protocol driver's interrupt routine, the port's lock held:
int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data);
int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data);
void ps2_cmd_aborted(struct ps2dev *ps2dev);
EXTERN_C_END
