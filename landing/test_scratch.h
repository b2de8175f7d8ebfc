// A scratch folder for the tests of this layer, made fresh for each test
// and removed after it.
#ifndef ZW_LANDING_TEST_SCRATCH_H_
#define ZW_LANDING_TEST_SCRATCH_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/files/os_file.h"
#include "landing/folder.h"

namespace landing {

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("zw-landing-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // A name's path as the layer's errors show it.
  [[nodiscard]] std::string at(const std::string& name) const { return files::PathText(dir_ / PathOf(name)); }
  // The names in a folder (the scratch folder by default), sorted.
  [[nodiscard]] std::vector<std::string> names(const std::filesystem::path& dir = {}) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? dir_ : dir)) {
      out.push_back(files::PathText(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  std::filesystem::path dir_;
};

}  // namespace landing

#endif  // ZW_LANDING_TEST_SCRATCH_H_
