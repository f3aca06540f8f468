// Firmware downloads of a run of several adapters at once, all sent from the
// parent in one loop. A download is a thousand exchanges of one chunk each,
// never more than one on the way; with a worker process per adapter, every
// confirm woke its own worker, and sixteen downloads at once spent most of
// the run's processor time switching between them. So each worker hands its
// checked image to the parent and waits. The parent sends the very requests
// write_module would, on one capture per interface that admits the run's
// adapters only, takes each confirm only from the adapter it was asked of,
// and answers how the download ended. The worker then goes on, or writes
// the line write_module would have written and ends.
//
//   shared_download.cpp    all of it
#pragma once

#include <poll.h>

#include <cstdint>
#include <list>
#include <vector>

#include "channel/channel.h"
#include "channel/clock.h"
#include "common/common.h"
#include "console/progress.h"
#include "upgrade/sweep.h"

// The worker's side.

// From now on this worker's firmware goes down through the parent at the
// other end of `socket` (a SOCK_SEQPACKET socket); its capture, from the run's
// `interfaces`, is opened anew after each download.
void download_through_parent(int socket, const std::vector<capture_interface> *interfaces);

// The checked image as load_nvm_file gave it, in a memory file that the
// parent maps when it sends it, so that worker and parent hold one copy
// between them: returns where the image now is (`image` itself, left as it
// is, when this process is no such worker or the file cannot be made), and
// frees `image` when it moved. release_firmware frees what it returned.
uint8_t *share_firmware(uint8_t *image, int32_t length);
void release_firmware(uint8_t *image);

// write_module(context, IMAGE_MODULE, image, length), through the parent when
// this process is a worker that can send it there: the same requests on the
// wire, the same lines and the same result. When the parent cannot take it,
// the worker sends it itself.
int write_firmware(plc_context *context, const uint8_t *image, uint32_t length);

// How a download sent by the parent ended.
enum download_outcome : uint8_t {
  DOWNLOAD_DONE = 0,
  DOWNLOAD_DECLINED = 1,       // nothing sent: the worker sends it itself
  DOWNLOAD_NOT_SENT = 2,       // a request could not be sent
  DOWNLOAD_NOT_ANSWERED = 3,   // no confirm within the channel's time limit
  DOWNLOAD_CAPTURE_ERROR = 4,  // the capture failed; error_number says how
  DOWNLOAD_FAULT = 5,          // a confirm refused a chunk; fault says how
};

// The parent's answer, as DOWNLOAD_ANSWER_SIZE bytes:
//
//   offset  size  field
//        0     1  outcome (download_outcome)
//        1     1  fault (transfer_fault), for DOWNLOAD_FAULT
//        2     2  0
//        4     4  error_number (LE), for DOWNLOAD_CAPTURE_ERROR
struct download_answer {
  download_outcome outcome;
  uint8_t fault;
  int32_t error_number;
};
constexpr int DOWNLOAD_ANSWER_SIZE = 8;

// What write_firmware does through the parent at `socket`, in two steps:
// asks it to send the `length` bytes at `image` (which it then reads from
// the memory file share_firmware made, or from one made now), and returns 0,
// or -1 when it cannot be asked;
// then waits for its answer, which reads DOWNLOAD_NOT_ANSWERED when the
// parent is gone.
int ask_for_download(int socket, const uint8_t *image, uint32_t length);
download_answer await_download_answer(int socket);

// The parent's side.

// One interface's capture for the downloads on it.
struct download_capture {
  struct channel link;
  bool failed;  // could not be opened, or failed: downloads on it are declined
};

// A download under way for the worker at the other end of `socket`.
struct running_download {
  int socket;
  struct channel link;  // the interface's capture, with this adapter as peer
  std::vector<uint8_t> frame;
  plc_context context;  // the run's, over `link` and `frame`
  const uint8_t *data;  // the worker's image, mapped
  uint32_t length;
  uint32_t offset;  // of the chunk on the way
  uint16_t chunk;   // its length
  time_value sent;  // when it went
};

struct download_hub {
  plc_context *context;  // the run's: its channel's time limit and flags
  const std::vector<capture_interface> *interfaces;
  const std::vector<adapter_place> *adapters;  // every adapter of the run so far
  std::vector<download_capture> captures;      // by interface position, from 1
  std::list<running_download> running;         // each stays where it is while others come and go
};

// Takes the request waiting on `socket` from the worker on `adapter`, and
// starts its download, or answers DOWNLOAD_DECLINED when it cannot. Returns
// false once the worker has closed its end.
bool take_download_request(download_hub *hub, int socket, const adapter_place &adapter);

// Adds the descriptors that the downloads under way wait on to `watched`,
// and returns `wait_ms` cut to the time left before the first of them runs
// out of time.
int watch_downloads(const download_hub *hub, std::vector<struct pollfd> *watched, int wait_ms);

// Takes every confirm waiting, sends each next chunk, and answers each
// download that ended.
void advance_downloads(download_hub *hub);

// The state of the download for the worker at `socket`: false when it has
// none under way.
bool download_state(const download_hub *hub, int socket, adapter_state *state);

// Drops the download of the worker at `socket`, which ended: nobody waits for
// its answer.
void forget_download(download_hub *hub, int socket);

// Closes every capture the downloads opened.
void close_download_captures(download_hub *hub);

void encode_download_answer(const download_answer *answer, uint8_t *bytes);
// Returns 0; -1 when the outcome is unknown (`answer` then unchanged).
int decode_download_answer(const uint8_t *bytes, download_answer *answer);
