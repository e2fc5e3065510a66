#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/temp_dir.h"

namespace kavro::care::testing {

// Writes an executable shell script at `path` that runs `body`, standing in for one of the
// router's programs; returns the path.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  kavro::testing::WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
  EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
  return path;
}

// A fixture whose temporary directory holds the fake programs of one test.
class ScriptTest : public ::testing::Test {
 protected:
  // Writes the program `name` running `body` into dir_; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    return WriteScript(dir_.File(name), body);
  }

  kavro::testing::TempDir dir_;
};

}  // namespace kavro::care::testing
