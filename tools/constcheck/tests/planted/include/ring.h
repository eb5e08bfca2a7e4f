#pragma once
// The owner of the ring's constants.
#define RING_SLOTS 8
constexpr unsigned ring_size = 64;
enum ring_state { RING_IDLE, RING_BUSY = 2 };

struct ring {
	static constexpr unsigned per_record = 4; // class scope: not counted
	unsigned head;
};
