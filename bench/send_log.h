// The notes of the benchmarks' capture library (send_log.cpp), which passes
// every frame on to the real library.
#pragma once

struct sent_frame {
  double time_us;  // monotonic clock
  unsigned mmtype;
};

// The frames sent since the start or the last forget_sent_frames(), in order;
// null before the first.
const sent_frame *sent_frames(int *count);
void forget_sent_frames();
