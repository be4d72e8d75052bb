// Removing our own channel socket at Close: only through a directory that
// is a real directory owned by the effective user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/fs/own_socket.hpp"
#include "service_harness.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc::fs {
namespace {

namespace stdfs = std::filesystem;

class OwnSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vyx_common::set_app_name(test::unique_app_name("os")));
    dir_ = vyx_common::ipc_dir(::geteuid(), "");
    entry_ = vyx_common::ipc_socket_path("");
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
    stdfs::remove_all(elsewhere_.path(), ec);
  }
  std::string dir_, entry_;
  test::TempDir elsewhere_;
};

TEST_F(OwnSocket, RemovedFromOurOwnDirectory) {
  stdfs::create_directory(dir_);
  test::write_file(entry_, "");
  EXPECT_TRUE(remove_own_ipc_socket("").has_value());
  EXPECT_FALSE(stdfs::exists(entry_));
  // Already gone: no error.
  EXPECT_TRUE(remove_own_ipc_socket("").has_value());
}

TEST_F(OwnSocket, PlantedDirectoriesAreLeftAlone) {
  // Owned by another user.
  stdfs::create_directory(dir_);
  test::write_file(entry_, "");
  ASSERT_EQ(::chown(dir_.c_str(), test::kNobody, test::kNobody), 0);
  EXPECT_FALSE(remove_own_ipc_socket("").has_value());
  EXPECT_TRUE(stdfs::exists(entry_));
  stdfs::remove_all(dir_);

  // A link to a directory elsewhere is not followed.
  test::write_file(elsewhere_.path() / "ipc", "");
  stdfs::create_directory_symlink(elsewhere_.path(), dir_);
  EXPECT_FALSE(remove_own_ipc_socket("").has_value());
  EXPECT_TRUE(stdfs::exists(elsewhere_.path() / "ipc"));
}

}  // namespace
}  // namespace corvane::ipc::fs
