#pragma once
// A 16550A as its registers show it, for host tests of the 8250 driver:
// a receive queue of characters with their error bits, the transmitted
// bytes, the divisors programmed, and knobs for the faults tests need.
#include <quarn/types.h>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

struct uart_model {
	unsigned base = 0;
	bool present = true;
	// Register state.
	u8 ier = 0, lcr = 0, mcr = 0, scr = 0, dll = 0, dlm = 0, msr = 0;
	bool fifo = false, thre_pending = false;
	std::deque<std::pair<u8, u8>> rx; // character, LSR error bits
	std::vector<u8> tx;
	std::vector<unsigned> divisors; // each one latched by leaving DLAB
	// Knobs.
	int iir_top = -1; // top IIR bits with the FIFO on; -1: 0b11
	int lsr_forced = -1;
	int iir_forced = -1;
	// The host side of an emulated line stalls: each written character
	// keeps the transmitter busy for this many status reads, and one
	// written while it is busy overwrites the one waiting.
	long busy_reads = 0;
	long busy_left = 0;
	long lsr_reads = 0;
	long lost = 0;
	// An emulated part that never runs dry: each character read is
	// followed by another until this many came.
	long rx_endless = 0;
	// Called after each transmitted character, as a writer on another
	// processor refilling the ring would.
	std::function<void()> on_tx;
	// Rising edges of the interrupt request, counted by the bus below.
	long rises = 0;

	// The request line as an edge-triggered controller sees it.
	bool line() const
	{
		if (iir_forced >= 0)
			return !(iir_forced & 0x01);
		if ((ier & 0x05) && !rx.empty())
			return true;
		return (ier & 0x02) && thre_pending;
	}

	u8 iir()
	{
		if (iir_forced >= 0)
			return (u8)iir_forced;
		u8 top = fifo ? (u8)((iir_top >= 0 ? iir_top : 3) << 6) : 0;
		if ((ier & 0x04) && !rx.empty() && rx.front().second)
			return top | 0x06;
		if ((ier & 0x01) && !rx.empty())
			return top | 0x04;
		if ((ier & 0x02) && thre_pending) {
			thre_pending = false;
			return top | 0x02;
		}
		return top | 0x01;
	}
	u8 lsr()
	{
		lsr_reads++;
		if (lsr_forced >= 0)
			return (u8)lsr_forced;
		u8 v = 0x60;
		if (busy_left > 0) {
			busy_left--;
			v = 0;
		}
		if (!rx.empty())
			v |= 0x01 | rx.front().second;
		return v;
	}
	u8 msr_read()
	{
		if (mcr & 0x10) {
			u8 v = 0;
			if (mcr & 0x02)
				v |= 0x10;
			if (mcr & 0x01)
				v |= 0x20;
			if (mcr & 0x04)
				v |= 0x40;
			if (mcr & 0x08)
				v |= 0x80;
			return v;
		}
		u8 v = msr;
		msr &= 0xf0;
		return v;
	}
	u8 in(unsigned off)
	{
		if (!present)
			return 0xff;
		bool dlab = lcr & 0x80;
		switch (off) {
		case 0:
			if (dlab)
				return dll;
			if (rx.empty())
				return 0;
			{
				u8 c = rx.front().first;
				rx.pop_front();
				if (rx_endless > 0 && --rx_endless > 0)
					rx.push_back({(u8)(c + 1), 0});
				return c;
			}
		case 1:
			return dlab ? dlm : ier;
		case 2:
			return iir();
		case 3:
			return lcr;
		case 4:
			return mcr;
		case 5:
			return lsr();
		case 6:
			return msr_read();
		default:
			return scr;
		}
	}
	void out(unsigned off, u8 v)
	{
		if (!present)
			return;
		bool dlab = lcr & 0x80;
		switch (off) {
		case 0:
			if (dlab) {
				dll = v;
			} else {
				if (busy_left > 0) {
					lost++;
					tx.back() = v;
				} else {
					tx.push_back(v);
				}
				busy_left = busy_reads;
				thre_pending = true;
				if (on_tx)
					on_tx();
			}
			break;
		case 1:
			if (dlab) {
				dlm = v;
			} else {
				if (!(ier & 0x02) && (v & 0x02))
					thre_pending = true;
				ier = v & 0x0f;
			}
			break;
		case 2:
			if (lcr == 0xbf)
				break; // no EFR on this part
			fifo = v & 0x01;
			if (v & 0x02)
				rx.clear();
			break;
		case 3:
			if (dlab && !(v & 0x80))
				divisors.push_back((unsigned)dlm << 8 | dll);
			lcr = v;
			break;
		case 4:
			mcr = v;
			break;
		case 7:
			scr = v;
			break;
		}
	}
};
