// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include "blk.h"

EXTERN_C_BEGIN
// Block trace: no queue can be traced yet, so nothing is recorded.
void blk_add_trace_rq(struct request_queue *q, struct request *rq, int action) {}
void blk_add_trace_bio(struct request_queue *q, struct bio *bio, int action) {}
void blk_add_trace_generic(struct request_queue *q, struct bio *bio, int rw, int action) {}
void blk_add_trace_pdu_int(struct request_queue *q, int action, struct bio *bio, unsigned int pdu) {}
void blk_add_trace_remap(struct request_queue *q, struct bio *bio, u32 dev, u32 from_dev, u64 from) {}
void blk_add_trace_msg(struct request_queue *q, const char *fmt, ...) {}
void blk_trace_shutdown(struct request_queue *q) {}
EXTERN_C_END
