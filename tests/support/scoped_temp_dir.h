// A private temporary folder for one test, removed with everything in it when
// the test is done, without a shell.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class scoped_temp_dir {
 public:
  // Makes a new folder, readable only by its owner, named `prefix` and six
  // random characters under the system's temporary folder. A machine where
  // that fails cannot run the test at all: the test program ends there.
  explicit scoped_temp_dir(const char *prefix = "plc-test") {
    std::error_code unset;
    std::filesystem::path base = std::filesystem::temp_directory_path(unset);
    if (unset) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
      std::perror(pattern.c_str());
      std::abort();
    }
    path_ = pattern;
  }
  // Removes the folder and everything under it; what cannot be removed fails
  // the test that made it.
  ~scoped_temp_dir() {
    std::error_code fault;
    std::filesystem::remove_all(path_, fault);
    if (fault) ADD_FAILURE() << "cannot remove " << path_ << ": " << fault.message();
  }
  scoped_temp_dir(const scoped_temp_dir &) = delete;
  scoped_temp_dir &operator=(const scoped_temp_dir &) = delete;

  // The folder's absolute path, without a trailing slash.
  const std::string &path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
