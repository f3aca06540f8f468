// The shape every exchange with a device shares: a request out, then frames
// read until its confirm arrives or the time limit passes.
#include <cerrno>

#include "channel/channel.h"
#include "channel/clock.h"
#include "console/console.h"
#include "mme/mme.h"

fault read_clock(time_value *time) {
  if (time_of_day(time) != 0) return make_fault(1, errno, "could not set timeout");
  return fault_ok();
}

int plc_send(plc_context *context) {
  int sent = channel_send(context->channel, context->frame, context->frame_length);
  // Every adapter behind a link gone down fails here: the interface is named
  // once, before their own lines.
  if (sent <= 0 && errno == ENETDOWN) report_link_down(context->channel->name);
  return sent;
}

int plc_read(plc_context *context, uint8_t mmv, uint16_t mmtype, fault *failure) {
  time_value start;
  time_value present;
  *failure = read_clock(&start);
  if (failure->status != 0) {
    context->frame_length = -1;
    return -1;
  }
  // Every station on the link may send to this host, another run of ours
  // included: only the peer's own frames can answer a request sent to it, or
  // show that it is still talking.
  int heard_from_peer = 0;
  for (;;) {
    int length = channel_receive(context->channel, context->frame, FRAME_BUFFER_SIZE);
    if (length <= 0) {
      context->frame_length = length < 0 ? length : heard_from_peer;
      return length;
    }
    if (match_source(context->frame, context->channel->peer) == 0) {
      if (match_confirm(context->frame, mmv, mmtype) == 0) {
        context->frame_length = length;
        return length;
      }
      heard_from_peer = length;
    }
    *failure = read_clock(&present);
    if (failure->status != 0) {
      context->frame_length = -1;
      return -1;
    }
    if (elapsed_ms(start, present) >= static_cast<uint32_t>(context->channel->timeout_ms)) {
      context->frame_length = heard_from_peer;
      return 0;
    }
  }
}

fault exchange_failure(exchange_fault which) {
  if (which == EXCHANGE_NOT_SENT) return make_fault(1, 0, "Send timeout or network error");
  return make_fault(1, 0, "Read timeout or network error");
}

// The request's failure, written or handed back as `handling` asks.
static int fail_exchange(plc_context *context, exchange_fault which, failure_handling handling,
                         fault *failure) {
  fault failed = exchange_failure(which);
  if (handling == WRITE_FAILURE)
    report_fault(failed);
  else
    *failure = fault_about(failed, context->channel->peer);
  return -1;
}

int plc_exchange(plc_context *context, uint16_t confirm, failure_handling handling,
                 bool may_time_out, fault *failure) {
  *failure = fault_ok();
  if (plc_send(context) <= 0) return fail_exchange(context, EXCHANGE_NOT_SENT, handling, failure);
  int length = plc_read(context, MME_VERSION, confirm, failure);
  if (failure->status != 0) return -1;
  if (length < 0 || (length == 0 && !may_time_out)) {
    // A link that went down after the request left the read to run out.
    if (channel_link_is_down(context->channel)) report_link_down(context->channel->name);
    return fail_exchange(context, EXCHANGE_NOT_ANSWERED, handling, failure);
  }
  return length;
}
