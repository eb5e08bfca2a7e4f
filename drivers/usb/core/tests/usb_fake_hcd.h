#pragma once
// A fake host controller for the core's host tests: URBs are answered at
// submission by a scripted device and given back at once, as the
// emulated root hub does.
#include <quarn/usb.h>
#include <functional>
#include <map>
#include <utility>
#include <vector>

struct fake_usb {
	// Answers to GET_DESCRIPTOR by (type, index): the bytes the device
	// sends (cut to wLength), or an error status.
	std::map<std::pair<int, int>, std::vector<unsigned char>> descriptors;
	std::map<std::pair<int, int>, int> descriptor_errors;
	std::map<int, int> request_errors; // by bRequest, for every other request
	// When set, answers every URB instead: fills it and returns its status.
	std::function<int(struct urb *)> handler;
	int submit_error = 0; // returned by the controller's submission
	int fail_submission = 0; // the nth submission (1-based) fails with submit_error
	int submissions = 0;
	bool complete_at_submit = true; // otherwise the URB stays queued
	bool queue_interrupt = false; // interrupt URBs stay queued
	std::vector<struct urb *> queued;
	std::vector<struct usb_ctrlrequest> requests; // every control request seen
	int unlinks = 0;
	std::vector<int> disabled; // endpoint addresses the controller was told to disable

	struct usb_device *make_device(enum usb_device_speed speed, const char *name = "1-1");
	void reset();
	// Gives back a queued URB with a status.
	void give_back(struct urb *urb, int status);
};

extern fake_usb fake;

// Builds a configuration descriptor from its parts (the header's
// wTotalLength is filled in unless given).
std::vector<unsigned char> config_bytes(std::vector<std::vector<unsigned char>> parts, int total = -1);
