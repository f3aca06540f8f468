// The powerline management exchanges: header layout, status texts, device
// presence and identity, control requests and module transfer.
#pragma once

#include <cstdint>

#include "channel/clock.h"
#include "common/common.h"
#include "mme/mme_layout.h"

// Headers. Each returns the number of bytes written (14 and 6).
int encode_ethernet_header(uint8_t *frame, const uint8_t *destination, const uint8_t *source,
                           uint16_t ethertype);
int encode_mme_header(uint8_t *header, uint8_t mmv, uint16_t mmtype);

// 0 when `frame` carries EtherType 0x88E1, version `mmv`, type `mmtype` and
// the vendor OUI; -1 otherwise. Addresses are not examined.
int match_confirm(const uint8_t *frame, uint8_t mmv, uint16_t mmtype);

// 0 when `frame` was sent by `station` (its source address); -1 otherwise.
int match_source(const uint8_t *frame, const uint8_t *station);

// Clears the whole frame buffer and writes both headers of a request to the
// channel's peer; returns the payload offset (20).
int begin_request(plc_context *context, uint16_t mmtype);

// Fills `time` with the time of day; ends the run with "could not set
// timeout" when the clock cannot be read.
void read_clock(time_value *time);

// channel_send of context->frame and context->frame_length. A send that
// fails because the link is down (ENETDOWN, left in errno) reports it with
// report_link_down first.
int plc_send(plc_context *context);

// Reads frames into context->frame until the confirm `mmtype` (version `mmv`)
// arrives from the channel's peer or the channel's time limit passes: frames
// of other kinds, and frames from any other station, are read past. Returns
// the confirm's length; 0 on time-out (the buffer then holds the last frame
// read past, or zeros when nothing came); -1 on a capture error, already
// reported. frame_length holds the confirm's length, the capture error, or
// after a time-out the length of the last frame the peer sent (0 when the peer
// sent nothing). Ends the run if the clock cannot be read.
int plc_read(plc_context *context, uint8_t mmv, uint16_t mmtype);

// Sends the request built in context->frame (frame_length bytes) and reads
// until its `confirm` arrives, as plc_send and plc_read do. Returns the
// confirm's length; 0 when the time limit passed with none and `may_time_out`
// is set. Otherwise a failure gives -1 after "Send timeout or network error"
// or "Read timeout or network error", written with error(fail_status, 0, ...),
// which ends the run when fail_status is not 0.
int plc_exchange(plc_context *context, uint16_t confirm, int fail_status, bool may_time_out);

// How an exchange failed, for its line.
enum exchange_fault { EXCHANGE_NOT_SENT, EXCHANGE_NOT_ANSWERED };

// The line of an exchange that failed, as plc_exchange writes it: "Send
// timeout or network error" or "Read timeout or network error", with
// error(fail_status, 0, ...).
void report_exchange_fault(exchange_fault fault, int fail_status);

// The device's wording for `status` in a message of type `mmtype`; "Success"
// or "Failure" when the table has no row. Never null.
const char *status_text(uint16_t mmtype, uint8_t status);

// Reports the confirm in context->frame: "nicN ADDRESS [text (0xNN): ]message"
// unless quiet; ends the run with status 1 when the context bails out.
void device_error(const plc_context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

constexpr int DEVICE_TYPE_COUNT = 6;
extern const char *const device_type_names[DEVICE_TYPE_COUNT];

// Whether a confirm's source address can be a device's own: neither a group
// address (lowest bit of the first byte set) nor all zeros.
bool is_device_address(const uint8_t *address);

// Room for the addresses discover_devices can list: 255 of 6 bytes.
constexpr int DEVICE_LIST_SIZE = 1530;

// Sends DEVICE_VERSION.REQ to the local management address and collects the
// source address of every DEVICE_VERSION.CNF that is a device address (see
// is_device_address; others are dropped like frames of other kinds), each
// address once, in the order of its first answer, until a read brings
// nothing, or until a frame it does not list (a repeated answer included)
// comes the channel's time limit or more after the last address listed (or
// the request). Returns the number stored (at most
// list_size / 6); 0 when the request cannot be sent. Ends the run if the
// clock cannot be read.
int discover_devices(struct channel *channel, uint8_t *frame, uint8_t *list, int list_size);

// Poll the peer with DEVICE_VERSION.REQ up to retry_count times,
// poll_interval_ms apart (no sleep before the first or after the last).
// wait_for_reset: 0 once a read brings nothing at all. wait_for_answer: 0 once
// the device confirms with status 0, boot loader or firmware (its version
// text copied into `version` as strncpy would, device_type stored);
// a refusal is reported and gives -1. wait_for_start: the same, but a
// confirm from the boot loader (version text "BootLoader", as
// classify_device tells it) means the firmware has not started yet, and the
// polling goes on within the same retry_count. A failed send or capture read
// is reported and gives -1. All give -1 with no line of their own when
// retry_count is 0 or every attempt was undecided. Any reported failure ends
// the run when the context bails out.
int wait_for_reset(plc_context *context);
int wait_for_answer(plc_context *context, char *version, int size);
int wait_for_start(plc_context *context, char *version, int size);
// wait_for_answer with exactly one attempt, whatever retry_count says: what
// the peer says it is, now. 0 with the text and device_type stored; -1 when
// it did not answer (no line) or refused (reported as wait_for_answer does).
int read_device_version(plc_context *context, char *version, int size);

// Room for a device's version text, its terminator included.
constexpr int VERSION_TEXT_SIZE = 128;

// Waits for the peer to go silent and to answer again (wait_for_reset, then
// wait_for_start); ends the run with "Device did not Reset" or "Device did
// not Start". `version_text` holds VERSION_TEXT_SIZE bytes.
void restart_wait(plc_context *context, char *version_text);

// Corrects the device type byte of a DEVICE_VERSION.CNF in place.
void classify_device(uint8_t *frame);

// The peer's firmware build number (0 when the confirm is too short to hold
// it); a failed exchange ends the run.
uint32_t read_firmware_build(plc_context *context);
// The same exchange, ending nothing: 0 with the number in `build`; -1 after
// the line of a failed send or of no confirm within the channel's time limit
// (`build` then unchanged).
int query_firmware_build(plc_context *context, uint32_t *build);

// 0 once the request went out and the confirms were read (refusals reported)
// until a read brought none, or up to the first that came the channel's time
// limit or more after the request; -1 when it could not be sent. Ends the
// run if the clock cannot be read.
int restore_factory_defaults(plc_context *context);
// 0 when the device confirmed with status 0; -1 otherwise, reported.
int flash_module(plc_context *context, uint8_t module);
int keyed_flash(plc_context *context, uint8_t action);
// The keyed flash's action that writes the downloaded firmware and PIB.
constexpr uint8_t KEYED_FLASH_ACTION = 3;

// Reads the PIB module into `buffer` in 1024-byte chunks, its length taken
// from the module's own length field in the first chunk. Returns the module's
// length once it has all arrived; 0 when its length field reads 0; -1 on any
// failure, reported (also for a module longer than `size`, refused before
// anything is copied). Nothing is ever written at or past buffer[size]; after
// a failure the chunks already copied stay. Any failure ends the run when the
// context bails out.
int read_module(plc_context *context, uint8_t *buffer, int size);

// Downloads `length` bytes as `module` in 1024-byte chunks, each sent as a
// 1056-byte request and confirmed by the first WRITE_MODULE.CNF read within
// the channel's time limit, frames of other kinds skipped as plc_read skips
// them. Returns 0 (also for a length of 0, when nothing is sent); every
// failure ends the run.
int write_module(plc_context *context, uint8_t module, const uint8_t *data, uint32_t length);

// The bytes of `module` that the request at `offset` of a `length`-byte
// download carries: a whole chunk, or what is left.
uint16_t write_chunk_length(uint32_t offset, uint32_t length);

// Writes the WRITE_MODULE.REQ that carries the `length` bytes at `chunk` as
// `module` at `offset` into the context's frame, and its length (always a
// whole request) into frame_length: write_module's requests, for a process
// that drives several downloads at once.
void encode_write_request(plc_context *context, uint8_t module, const uint8_t *chunk,
                          uint16_t length, uint32_t offset);

// The first check that a module transfer confirm fails, in the order the
// checks are made.
enum transfer_fault {
  TRANSFER_OK,
  TRANSFER_UNEXPECTED,  // not the confirm expected
  TRANSFER_REFUSED,     // status not 0
  TRANSFER_LENGTH,      // length echo differs
  TRANSFER_OFFSET,      // offset echo differs
  TRANSFER_CHECKSUM,    // chunk data does not match its checksum
};

// The line that reports `fault`; null for TRANSFER_OK.
const char *transfer_fault_text(transfer_fault fault);

// Checks a READ_MODULE.CNF, as read into a FRAME_BUFFER_SIZE-byte frame
// buffer, against the request for `length` (at most MODULE_CHUNK_LENGTH)
// bytes at `offset`. The confirm's type is not examined: plc_read has.
transfer_fault check_read_confirm(const uint8_t *frame, uint16_t length, uint32_t offset);

// Checks the frame read after a WRITE_MODULE.REQ of `length` bytes at
// `offset`: it must be the WRITE_MODULE.CNF that accepts that chunk.
transfer_fault check_write_confirm(const uint8_t *frame, uint16_t length, uint32_t offset);
