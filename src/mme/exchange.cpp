// The shape every exchange with a device shares: a request out, then frames
// read until its confirm arrives or the time limit passes.
#include <cerrno>

#include "channel/channel.h"
#include "channel/clock.h"
#include "console/console.h"
#include "mme/mme.h"

void read_clock(time_value *time) {
  if (time_of_day(time) != 0) error(1, errno, "could not set timeout");
}

int plc_send(plc_context *context) {
  int sent = channel_send(context->channel, context->frame, context->frame_length);
  // Every adapter behind a link gone down fails here: the interface is named
  // once, before their own lines.
  if (sent <= 0 && errno == ENETDOWN) report_link_down(context->channel->name);
  return sent;
}

int plc_read(plc_context *context, uint8_t mmv, uint16_t mmtype) {
  time_value start;
  time_value present;
  read_clock(&start);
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
    read_clock(&present);
    if (elapsed_ms(start, present) >= static_cast<uint32_t>(context->channel->timeout_ms)) {
      context->frame_length = heard_from_peer;
      return 0;
    }
  }
}

void report_exchange_fault(exchange_fault fault, int fail_status) {
  if (fault == EXCHANGE_NOT_SENT)
    error(fail_status, 0, "Send timeout or network error");
  else
    error(fail_status, 0, "Read timeout or network error");
}

int plc_exchange(plc_context *context, uint16_t confirm, int fail_status, bool may_time_out) {
  if (plc_send(context) <= 0) {
    report_exchange_fault(EXCHANGE_NOT_SENT, fail_status);
    return -1;
  }
  int length = plc_read(context, MME_VERSION, confirm);
  if (length < 0 || (length == 0 && !may_time_out)) {
    // A link that went down after the request left the read to run out.
    if (channel_link_is_down(context->channel)) report_link_down(context->channel->name);
    report_exchange_fault(EXCHANGE_NOT_ANSWERED, fail_status);
    return -1;
  }
  return length;
}
