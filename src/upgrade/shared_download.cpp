#include "upgrade/shared_download.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "channel/clock.h"
#include "console/console.h"
#include "mme/mme.h"
#include "nvm/nvm.h"

// The worker's request: the image's length (LE), with the memory file that
// holds it passed alongside.
constexpr int DOWNLOAD_REQUEST_SIZE = 4;

void encode_download_answer(const download_answer *answer, uint8_t *bytes) {
  std::memset(bytes, 0, DOWNLOAD_ANSWER_SIZE);
  bytes[0] = answer->outcome;
  bytes[1] = answer->fault;
  put_le32(bytes, 4, static_cast<uint32_t>(answer->error_number));
}

int decode_download_answer(const uint8_t *bytes, download_answer *answer) {
  if (bytes[0] > DOWNLOAD_FAULT) return -1;
  answer->outcome = static_cast<download_outcome>(bytes[0]);
  answer->fault = bytes[1];
  answer->error_number = static_cast<int32_t>(get_le32(bytes, 4));
  return 0;
}

// The worker's side.

static int parent_socket = -1;
// The run's interfaces, for this worker's capture to be opened anew.
static const std::vector<capture_interface> *worker_interfaces = nullptr;

void download_through_parent(int socket, const std::vector<capture_interface> *interfaces) {
  parent_socket = socket;
  worker_interfaces = interfaces;
}

// A memory file holding the image: the parent maps it and sends from it, so
// that the bytes on the wire are the very bytes this worker checked.
static int image_file(const uint8_t *image, uint32_t length) {
  int file = memfd_create("plc-upgrade image", MFD_CLOEXEC);
  if (file < 0) return -1;
  if (write_fully(file, image, length) == 0) return file;
  close(file);
  return -1;
}

// A request, and room for the one descriptor that goes with it.
struct request_message {
  uint8_t request[DOWNLOAD_REQUEST_SIZE];
  iovec part;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr header;
};

static void prepare_message(request_message *message) {
  *message = {};
  message->part = {message->request, sizeof message->request};
  message->header.msg_iov = &message->part;
  message->header.msg_iovlen = 1;
  message->header.msg_control = message->control;
  message->header.msg_controllen = sizeof message->control;
}

static int send_request(int socket, uint32_t length, int file) {
  request_message message;
  prepare_message(&message);
  put_le32(message.request, 0, length);
  cmsghdr *passed = CMSG_FIRSTHDR(&message.header);
  passed->cmsg_level = SOL_SOCKET;
  passed->cmsg_type = SCM_RIGHTS;
  passed->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(passed), &file, sizeof file);
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message.header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof message.request) ? 0 : -1;
}

// The image this worker shares with its parent, from share_firmware: its
// memory file and this process's mapping of it.
static int shared_file = -1;
static uint8_t *shared_image = nullptr;
static uint32_t shared_length = 0;

uint8_t *share_firmware(uint8_t *image, int32_t length) {
  if (parent_socket == -1 || length <= 0 || shared_image) return image;
  int file = image_file(image, static_cast<uint32_t>(length));
  if (file == -1) return image;
  // Faulted in at once: the pages are this worker's as much as the parent's,
  // and count in its memory from now on.
  void *mapped =
      mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED | MAP_POPULATE, file, 0);
  if (mapped == MAP_FAILED) {
    close(file);
    return image;
  }
  std::free(image);
  shared_file = file;
  shared_image = static_cast<uint8_t *>(mapped);
  shared_length = static_cast<uint32_t>(length);
  return shared_image;
}

void release_firmware(uint8_t *image) {
  if (!image || image != shared_image) {
    std::free(image);
    return;
  }
  munmap(shared_image, shared_length);
  close(shared_file);
  shared_image = nullptr;
  shared_file = -1;
  shared_length = 0;
}

int ask_for_download(int socket, const uint8_t *image, uint32_t length) {
  if (image == shared_image && length == shared_length)
    return send_request(socket, length, shared_file);
  int file = image_file(image, length);
  if (file == -1) return -1;
  int asked = send_request(socket, length, file);
  close(file);
  return asked;
}

// An interrupt is taken by its handler, and the wait goes on.
download_answer await_download_answer(int socket) {
  download_answer answer = {DOWNLOAD_NOT_ANSWERED, 0, 0};
  uint8_t bytes[DOWNLOAD_ANSWER_SIZE];
  ssize_t got;
  do {
    got = recv(socket, bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof bytes)) decode_download_answer(bytes, &answer);
  return answer;
}

int write_firmware(plc_context *context, const uint8_t *image, uint32_t length) {
  if (parent_socket == -1 || length == 0) return write_module(context, IMAGE_MODULE, image, length);
  // This worker's capture would hear every confirm too, and keep some for
  // its own next read to take as answers to requests of its own. It is
  // closed while the parent sends, and opened anew, empty, once the download
  // has ended.
  struct channel *channel = context->channel;
  channel_close(channel);
  download_answer answer = {DOWNLOAD_DECLINED, 0, 0};
  if (ask_for_download(parent_socket, image, length) == 0)
    answer = await_download_answer(parent_socket);
  channel_open_station(channel, HOMEPLUG_ETHERTYPE, *worker_interfaces, channel->peer);
  switch (answer.outcome) {
    case DOWNLOAD_DONE:
      progress_download(context, IMAGE_MODULE, length, length);
      return 0;
    case DOWNLOAD_DECLINED:
      return write_module(context, IMAGE_MODULE, image, length);
    case DOWNLOAD_NOT_SENT:
      report_exchange_fault(EXCHANGE_NOT_SENT, 1);
      break;
    case DOWNLOAD_CAPTURE_ERROR:
      report_capture_error(answer.error_number);
      report_exchange_fault(EXCHANGE_NOT_ANSWERED, 1);
      break;
    case DOWNLOAD_NOT_ANSWERED:
      report_exchange_fault(EXCHANGE_NOT_ANSWERED, 1);
      break;
    case DOWNLOAD_FAULT:
      error(1, 0, "%s", transfer_fault_text(static_cast<transfer_fault>(answer.fault)));
      break;
  }
  return -1;
}

// The parent's side. Nothing here ends the run or writes a line: whatever
// befalls one download is that worker's to report. Only a link gone down is
// named here, by plc_send, once for every adapter behind it.

static void answer_worker(int socket, download_outcome outcome, uint8_t fault = 0,
                          int32_t error_number = 0) {
  download_answer answer = {outcome, fault, error_number};
  uint8_t bytes[DOWNLOAD_ANSWER_SIZE];
  encode_download_answer(&answer, bytes);
  // A worker that is gone needs no answer.
  (void)send(socket, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The request waiting on `socket`: the image's length, and the image mapped
// (null when the request is not a whole one). False when the worker closed
// its end.
static bool read_request(int socket, const uint8_t **image, uint32_t *length) {
  *image = nullptr;
  request_message message;
  prepare_message(&message);
  ssize_t got = recvmsg(socket, &message.header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got == 0) return false;
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  int file = -1;
  cmsghdr *passed = CMSG_FIRSTHDR(&message.header);
  if (passed && passed->cmsg_level == SOL_SOCKET && passed->cmsg_type == SCM_RIGHTS)
    std::memcpy(&file, CMSG_DATA(passed), sizeof file);
  if (file == -1) return true;
  *length = get_le32(message.request, 0);
  struct stat status;
  // A mapping past the file's end would fault on the first byte read there.
  if (got == sizeof message.request && *length != 0 && fstat(file, &status) == 0 &&
      status.st_size >= static_cast<off_t>(*length)) {
    void *mapped = mmap(nullptr, *length, PROT_READ, MAP_SHARED | MAP_POPULATE, file, 0);
    if (mapped != MAP_FAILED) *image = static_cast<const uint8_t *>(mapped);
  }
  close(file);
  return true;
}

// The capture of the interface at `ifindex`, opened at its first download
// with a filter for the run's adapters on it; null when it cannot be had.
static download_capture *capture_for(download_hub *hub, int ifindex) {
  if (hub->captures.size() <= static_cast<size_t>(ifindex)) {
    download_capture closed = {};
    closed.link = *hub->context->channel;
    closed.link.name = nullptr;
    closed.link.handle = nullptr;
    hub->captures.resize(static_cast<size_t>(ifindex) + 1, closed);
  }
  download_capture *capture = &hub->captures[static_cast<size_t>(ifindex)];
  if (capture->failed) return nullptr;
  if (capture->link.handle) return capture;
  std::vector<uint8_t> stations;
  for (const adapter_place &adapter : *hub->adapters)
    if (adapter.ifindex == ifindex)
      stations.insert(stations.end(), adapter.address, adapter.address + ADDRESS_LENGTH);
  capture->link.ifindex = ifindex;
  if (channel_open_stations(&capture->link, HOMEPLUG_ETHERTYPE, *hub->interfaces, stations.data(),
                            static_cast<int>(stations.size() / ADDRESS_LENGTH)) != 0) {
    capture->failed = true;
    return nullptr;
  }
  return capture;
}

static bool on_capture(const download_hub *hub, int ifindex) {
  for (const running_download &download : hub->running)
    if (download.link.ifindex == ifindex) return true;
  return false;
}

static bool send_chunk(running_download *download) {
  download->chunk = write_chunk_length(download->offset, download->length);
  encode_write_request(&download->context, IMAGE_MODULE, download->data + download->offset,
                       download->chunk, download->offset);
  if (plc_send(&download->context) <= 0) return false;
  time_of_day(&download->sent);
  return true;
}

// Lets go of the worker's image and of the download.
static void drop_download(download_hub *hub, std::list<running_download>::iterator download) {
  munmap(const_cast<uint8_t *>(download->data), download->length);
  hub->running.erase(download);
}

static void end_download(download_hub *hub, std::list<running_download>::iterator download,
                         download_outcome outcome, uint8_t fault = 0, int32_t error_number = 0) {
  answer_worker(download->socket, outcome, fault, error_number);
  drop_download(hub, download);
}

bool take_download_request(download_hub *hub, int socket, const adapter_place &adapter) {
  const uint8_t *image;
  uint32_t length;
  if (!read_request(socket, &image, &length)) return false;
  if (!image) {
    answer_worker(socket, DOWNLOAD_DECLINED);
    return true;
  }
  bool first = !on_capture(hub, adapter.ifindex);
  download_capture *capture = capture_for(hub, adapter.ifindex);
  if (!capture) {
    munmap(const_cast<uint8_t *>(image), length);
    answer_worker(socket, DOWNLOAD_DECLINED);
    return true;
  }
  // Frames that came while no download was under way are stale.
  if (first) channel_drain(&capture->link);
  running_download &download = hub->running.emplace_back();
  download.socket = socket;
  download.link = capture->link;
  std::memcpy(download.link.peer, adapter.address, ADDRESS_LENGTH);
  download.frame.assign(FRAME_BUFFER_SIZE, 0);
  download.context = *hub->context;
  download.context.channel = &download.link;
  download.context.frame = download.frame.data();
  download.data = image;
  download.length = length;
  download.offset = 0;
  if (!send_chunk(&download)) end_download(hub, std::prev(hub->running.end()), DOWNLOAD_NOT_SENT);
  return true;
}

int watch_downloads(const download_hub *hub, std::vector<pollfd> *watched, int wait_ms) {
  for (size_t ifindex = 0; ifindex < hub->captures.size(); ++ifindex)
    if (on_capture(hub, static_cast<int>(ifindex)))
      watched->push_back({channel_descriptor(&hub->captures[ifindex].link), POLLIN, 0});
  time_value now;
  if (hub->running.empty() || time_of_day(&now) != 0) return wait_ms;
  for (const running_download &download : hub->running) {
    int32_t left = download.link.timeout_ms - static_cast<int32_t>(elapsed_ms(download.sent, now));
    // At least a millisecond: the clock counts in whole ones.
    if (left < wait_ms) wait_ms = left < 1 ? 1 : left;
  }
  return wait_ms;
}

// The download whose adapter sent `frame` on the interface at `ifindex`.
static std::list<running_download>::iterator sender_of(download_hub *hub, int ifindex,
                                                       const uint8_t *frame) {
  for (auto download = hub->running.begin(); download != hub->running.end(); ++download)
    if (download->link.ifindex == ifindex && match_source(frame, download->link.peer) == 0)
      return download;
  return hub->running.end();
}

// One frame from the capture of the interface at `ifindex`, taken as
// plc_read takes frames for each download: its adapter's WRITE_MODULE.CNF
// answers the chunk on the way, every other frame is passed over.
struct capture_frames {
  download_hub *hub;
  int ifindex;
};

static void take_confirm(const uint8_t *frame, int, void *user) {
  auto *from = static_cast<capture_frames *>(user);
  download_hub *hub = from->hub;
  auto download = sender_of(hub, from->ifindex, frame);
  if (download == hub->running.end()) return;
  if (match_confirm(frame, MME_VERSION, WRITE_MODULE_CNF) != 0) return;
  transfer_fault fault = check_write_confirm(frame, download->chunk, download->offset);
  if (fault != TRANSFER_OK) {
    end_download(hub, download, DOWNLOAD_FAULT, static_cast<uint8_t>(fault));
    return;
  }
  download->offset += download->chunk;
  if (download->offset == download->length)
    end_download(hub, download, DOWNLOAD_DONE);
  else if (!send_chunk(&*download))
    end_download(hub, download, DOWNLOAD_NOT_SENT);
}

// Takes every frame waiting on one interface's capture. A capture that fails
// ends every download on it, and takes no more.
static void take_confirms(download_hub *hub, int ifindex) {
  download_capture &capture = hub->captures[static_cast<size_t>(ifindex)];
  uint8_t frame[FRAME_BUFFER_SIZE];
  capture_frames from = {hub, ifindex};
  if (channel_take_waiting(&capture.link, frame, sizeof frame, take_confirm, &from) >= 0) return;
  int saved = errno;
  for (auto download = hub->running.begin(); download != hub->running.end();) {
    auto next = std::next(download);
    if (download->link.ifindex == ifindex)
      end_download(hub, download, DOWNLOAD_CAPTURE_ERROR, 0, saved);
    download = next;
  }
  channel_close(&capture.link);
  capture.failed = true;
}

void advance_downloads(download_hub *hub) {
  for (size_t ifindex = 0; ifindex < hub->captures.size(); ++ifindex)
    if (on_capture(hub, static_cast<int>(ifindex))) take_confirms(hub, static_cast<int>(ifindex));
  // Only after every frame that came was taken: a confirm that waited while
  // this process was busy elsewhere still counts.
  time_value now;
  if (hub->running.empty() || time_of_day(&now) != 0) return;
  for (auto download = hub->running.begin(); download != hub->running.end();) {
    auto next = std::next(download);
    if (elapsed_ms(download->sent, now) >= static_cast<uint32_t>(download->link.timeout_ms))
      end_download(hub, download, DOWNLOAD_NOT_ANSWERED);
    download = next;
  }
}

bool download_state(const download_hub *hub, int socket, adapter_state *state) {
  for (const running_download &download : hub->running) {
    if (download.socket != socket) continue;
    state->activity = ADAPTER_DOWNLOADING;
    state->percent =
        static_cast<uint8_t>(static_cast<uint64_t>(download.offset) * 100 / download.length);
    return true;
  }
  return false;
}

void forget_download(download_hub *hub, int socket) {
  for (auto download = hub->running.begin(); download != hub->running.end(); ++download) {
    if (download->socket != socket) continue;
    drop_download(hub, download);
    return;
  }
}

void close_download_captures(download_hub *hub) {
  for (download_capture &capture : hub->captures) {
    channel_close(&capture.link);
    std::free(capture.link.name);
    capture.link.name = nullptr;
  }
}
