#include "console/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/tool_context.h"

namespace {

const uint8_t PEER[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x11, 0x22, 0x33};

std::string download_text(uint8_t module, uint32_t done, uint32_t total) {
  char text[160];
  int length = progress_download_text(text, sizeof text, "nic2", PEER, module, done, total);
  EXPECT_EQ(static_cast<int>(std::string(text).size()), length);
  return text;
}

std::string wait_text(uint32_t waited_ms) {
  char text[160];
  int length = progress_wait_text(text, sizeof text, "nic2", PEER, waited_ms);
  EXPECT_EQ(static_cast<int>(std::string(text).size()), length);
  return text;
}

TEST(ProgressDownloadText, ShowsTheWholePercentAndKibibytesBegun) {
  const struct {
    uint8_t module;
    uint32_t done, total;
    const char *text;
  } cases[] = {
      {1, 0, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 0% (0/1024 KiB)"},
      // A chunk begun counts as a KiB; a percent only when whole.
      {1, 1024, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 0% (1/1024 KiB)"},
      {1, 10486, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 1% (11/1024 KiB)"},
      {1, 1047552, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 99% (1023/1024 KiB)"},
      {1, 1048576, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 100% (1024/1024 KiB)"},
      // Module 2 is a PIB, whatever its length.
      {2, 1024, 12000, "nic2 00:B0:52:11:22:33 downloading PIB: 8% (1/12 KiB)"},
      {2, 12000, 12000, "nic2 00:B0:52:11:22:33 downloading PIB: 100% (12/12 KiB)"},
      // Nothing to download is done.
      {2, 0, 0, "nic2 00:B0:52:11:22:33 downloading PIB: 100% (0/0 KiB)"},
      // Done times 100 does not fit in 32 bits here.
      {1, 3000000000u, 4000000000u,
       "nic2 00:B0:52:11:22:33 downloading firmware: 75% "
       "(2929688/3906250 KiB)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, download_text(c.module, c.done, c.total));
  }
}

TEST(ProgressWaitText, ShowsTheWholeSecondsWaited) {
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 0 s", wait_text(0));
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 0 s", wait_text(999));
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 1 s", wait_text(1000));
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 75 s", wait_text(75250));
}

TEST(ProgressText, IsCutToTheBufferAndGivesTheFullLength) {
  char text[12];
  EXPECT_EQ(50, progress_wait_text(text, sizeof text, "nic2", PEER, 3000));
  EXPECT_EQ("nic2 00:B0:", std::string(text));
  EXPECT_EQ(60, progress_download_text(text, sizeof text, "nic2", PEER, 1, 0, 1048576));
  EXPECT_EQ("nic2 00:B0:", std::string(text));
}

// The status line as the tool shows it on a terminal, for a device on nic2.
class StatusLine : public testing::Test {
 protected:
  void SetUp() override {
    link_ = closed_channel(2);
    link_.name = name_;
    std::copy(PEER, PEER + ADDRESS_LENGTH, link_.peer);
    context_ = run_context(&link_, frame_);
    progress_enable(true);
  }
  void TearDown() override { progress_enable(false); }

  char name_[8] = "nic2";
  uint8_t frame_[FRAME_BUFFER_SIZE] = {};
  channel link_;
  plc_context context_;
};

TEST_F(StatusLine, RewritesADownloadOnlyWhenThePercentChanges) {
  std::string written = error_lines([&] {
    progress_download(&context_, 1, 0, 204800);
    progress_download(&context_, 1, 1024, 204800);  // still 0%
    progress_download(&context_, 1, 2048, 204800);  // 1%
    progress_download(&context_, 1, 3072, 204800);  // still 1%
  });
  EXPECT_EQ(
      "\rnic2 00:B0:52:11:22:33 downloading firmware: 0% (0/200 KiB)\033[K"
      "\rnic2 00:B0:52:11:22:33 downloading firmware: 1% (2/200 KiB)\033[K",
      written);
}

TEST_F(StatusLine, RewritesAWaitOnlyWhenTheSecondChanges) {
  std::string written = error_lines([&] {
    progress_wait(&context_, 0);
    progress_wait(&context_, 250);
    progress_wait(&context_, 999);
    progress_wait(&context_, 1000);
    progress_wait(&context_, 1250);
  });
  EXPECT_EQ(
      "\rnic2 00:B0:52:11:22:33 waiting for the device: 0 s\033[K"
      "\rnic2 00:B0:52:11:22:33 waiting for the device: 1 s\033[K",
      written);
}

TEST_F(StatusLine, IsErasedOnceBeforeALineAndShownAgainAfterIt) {
  std::string written = error_lines([&] {
    progress_download(&context_, 2, 0, 12000);
    before_error_line();
    before_error_line();  // nothing showing: nothing to erase
    progress_download(&context_, 2, 0, 12000);
    progress_erase();
    progress_erase();
  });
  EXPECT_EQ(
      "\rnic2 00:B0:52:11:22:33 downloading PIB: 0% (0/12 KiB)\033[K\r\033[K"
      "\rnic2 00:B0:52:11:22:33 downloading PIB: 0% (0/12 KiB)\033[K\r\033[K",
      written);
}

TEST_F(StatusLine, WritesNothingWhileOff) {
  progress_enable(false);
  std::string written = error_lines([&] {
    progress_download(&context_, 1, 0, 1048576);
    progress_wait(&context_, 1000);
    progress_erase();
    before_error_line();
  });
  EXPECT_EQ("", written);
}

}  // namespace
