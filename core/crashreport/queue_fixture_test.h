// The queue's tests' fixture: a fresh report folder below a folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/files.h"
#include "base/tempdir_test.h"
#include "core/crashreport/report.h"

namespace velkor::crashreport {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = base::MakeTestDir("velkor-reports");
    ASSERT_FALSE(root.empty());
    root_ = base::PathText(root);
    dir_ = root_ + "/data/reports";
  }
  void TearDown() override { std::filesystem::remove_all(base::FsPath(root_)); }
  std::string event(std::string id = "") {
    if (id.empty()) id = NewEventID();
    return R"({"event_id":")" + id + R"(","level":"error"})";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(base::FsPath(dir_))) out.push_back(base::PathText(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(base::FsPath(dir_ + "/" + name), std::ios::binary) << content;
  }
  std::string root_, dir_;
  base::Time now_ = base::Time(std::chrono::seconds(1'714'555'800));
};

}  // namespace velkor::crashreport
