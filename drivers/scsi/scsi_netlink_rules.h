#pragma once
// The SCSI transport netlink receive rules: which messages of a buffer
// are acknowledged and with what, and where the walk stops.
#include <quarn/errno.h>
#include <quarn/netlink_abi.h>
#include <quarn/types.h>

struct scsi_nl_hdr {
	u8 version;
	u8 transport;
	u16 magic;
	u16 message_type;
	u16 payload_length;
};
static_assert(sizeof(struct scsi_nl_hdr) == 8);

constexpr u8 SCSI_NL_VERSION = 1;
constexpr u16 SCSI_NL_MAGIC = 0xA1B2;
constexpr u16 SCSI_TRANSPORT_MSG = 0x11;

enum class scsi_nl_end { done, partial_buffer, partial_message };

// ack(message, error) for every message to acknowledge; admin() tells
// whether the sender may send at all. Nothing is accepted beyond
// validation: the kernel side serves no requests.
template <typename Ack, typename Admin>
scsi_nl_end scsi_nl_walk(const unsigned char *data, u32 len, Ack ack, Admin admin)
{
	while (len >= NLMSG_HDRLEN) {
		struct netlink_message nlh;
		__builtin_memcpy(&nlh, data, sizeof(nlh));
		if (nlh.length < NLMSG_HDRLEN + sizeof(struct scsi_nl_hdr) || nlh.length > len)
			return scsi_nl_end::partial_buffer;
		if (nlh.type != SCSI_TRANSPORT_MSG)
			return scsi_nl_end::done;
		struct scsi_nl_hdr hdr;
		__builtin_memcpy(&hdr, data + NLMSG_HDRLEN, sizeof(hdr));
		int err = 0;
		if (hdr.version != SCSI_NL_VERSION || hdr.magic != SCSI_NL_MAGIC)
			err = -EPROTOTYPE;
		else if (!admin())
			err = -EPERM;
		else if (nlh.length < NLMSG_HDRLEN + (u32)hdr.payload_length)
			return scsi_nl_end::partial_message;
		if (err || (nlh.flags & NLM_F_ACK))
			ack(data, err);
		u32 step = NLMSG_ALIGN(nlh.length);
		if (step > len)
			step = len;
		data += step;
		len -= step;
	}
	return scsi_nl_end::done;
}
