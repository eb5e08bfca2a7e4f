// Command-set adapters: what each command protocol wants changed in a
// command block before the transport carries it, and the copies between
// a driver's own buffer and a command's scatter list.
#include <quarn/kernel.h>
#include <quarn/string.h>

#include "usb_storage.h"

namespace {

// ATAPI-like command sets take 12-byte blocks only.
void pad_to_12(struct scsi_command *srb)
{
	for (; srb->cmd_len < 12; srb->cmd_len++)
		srb->cmnd[srb->cmd_len] = 0;
	srb->cmd_len = 12;
}

} // namespace

extern "C" void usb_stor_transparent_command(struct scsi_command *srb, struct usb_stor_device *us)
{
	usb_stor_invoke_transport(srb, us);
}

extern "C" void usb_stor_atapi_command(struct scsi_command *srb, struct usb_stor_device *us)
{
	pad_to_12(srb);
	usb_stor_invoke_transport(srb, us);
}

extern "C" void usb_stor_qic157_command(struct scsi_command *srb, struct usb_stor_device *us)
{
	pad_to_12(srb);
	usb_stor_invoke_transport(srb, us);
}

// UFI devices fail requests whose allocation length is not the one the
// standard fixes.
extern "C" void usb_stor_ufi_command(struct scsi_command *srb, struct usb_stor_device *us)
{
	pad_to_12(srb);
	switch (srb->cmnd[0]) {
	case INQUIRY:
		srb->cmnd[4] = 36;
		break;
	case MODE_SENSE_10:
		srb->cmnd[7] = 0;
		srb->cmnd[8] = 8;
		break;
	case REQUEST_SENSE:
		srb->cmnd[4] = 18;
		break;
	}
	usb_stor_invoke_transport(srb, us);
}

extern "C" unsigned int usb_stor_access_xfer_buf(unsigned char *buffer, unsigned int buflen, struct scsi_command *srb,
						 struct scatterlist **sgptr, unsigned int *offset, int dir)
{
	unsigned int cnt = 0;
	struct scatterlist *sg = *sgptr;
	int nents = scsi_sg_count(srb);
	if (!sg)
		sg = scsi_sglist(srb);
	// The entries left from the cursor on.
	int left = 0;
	for (struct scatterlist *s = scsi_sglist(srb); s && left < nents; s = sg_next(s), left++)
		if (s == sg)
			break;
	left = nents - left;
	while (cnt < buflen && sg && left > 0) {
		unsigned int len = min(buflen - cnt, sg->length - *offset);
		unsigned char *data = static_cast<unsigned char *>(sg_virt(sg)) + *offset;
		if (dir == TO_XFER_BUF)
			memcpy(data, buffer + cnt, len);
		else
			memcpy(buffer + cnt, data, len);
		cnt += len;
		if (*offset + len < sg->length) {
			*offset += len;
		} else {
			*offset = 0;
			sg = --left > 0 ? sg_next(sg) : nullptr;
		}
	}
	*sgptr = sg;
	return cnt;
}

extern "C" void usb_stor_set_xfer_buf(unsigned char *buffer, unsigned int buflen, struct scsi_command *srb)
{
	unsigned int offset = 0;
	struct scatterlist *sg = nullptr;
	buflen = min(buflen, scsi_bufflen(srb));
	buflen = usb_stor_access_xfer_buf(buffer, buflen, srb, &sg, &offset, TO_XFER_BUF);
	if (buflen < scsi_bufflen(srb))
		scsi_set_resid(srb, scsi_bufflen(srb) - buflen);
}
