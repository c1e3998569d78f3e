// A host directory tree for the platform tests: a fresh base directory with
// the drive root inside it (so that "outside the root" exists too), helpers
// to lay out host situations, and a layer built on the root.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_dos.h"

namespace kormix::platform::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kormix-platform-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = std::filesystem::canonical(made);
    root_ = base_ / "root";
    std::filesystem::create_directory(root_);
  }
  ~TempTree() {
    if (null_in_ >= 0) ::close(null_in_);
    if (null_out_ >= 0) ::close(null_out_);
    std::error_code ec;
    // Read-only entries are removable by their parent's permissions; make
    // directories writable again in case a test closed one.
    for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

  void file(const std::string& name, const std::string& bytes = "", mode_t mode = 0644) const {
    auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
  }
  void dir(const std::string& name) const { std::filesystem::create_directories(root_ / name); }
  void link(const std::string& name, const std::string& target) const {
    std::filesystem::create_directories((root_ / name).parent_path());
    if (symlink(target.c_str(), (root_ / name).c_str()) != 0) throw std::runtime_error("symlink failed");
  }
  void fifo(const std::string& name) const {
    if (mkfifo((root_ / name).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  }
  // Sets user.DOSATTRIB; false when the file system refuses user xattrs.
  bool dos_attrib(const std::string& name, const std::string& value) const {
    return lsetxattr((root_ / name).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
  }
  bool exists(const std::string& name) const {
    struct stat st {};
    return lstat((root_ / name).c_str(), &st) == 0;
  }
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  FileIdentity identity(const std::string& name) const {
    struct stat st {};
    if (stat((root_ / name).c_str(), &st) != 0) return {};
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  // Host entries of a directory below the root, sorted.
  std::vector<std::string> entries(const std::string& name = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(name.empty() ? root_ : root_ / name)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The host calls the layers made by make() use; null: the real ones.
  HostCalls* host_calls = nullptr;
  // Hears the failures of the layers made by make(), where they came from.
  std::function<void(const Problem&)> problem_observer;

  // The layer on this root; standard input and output are /dev/null unless given.
  std::unique_ptr<DosServices> make(std::vector<std::string> environment = {}, std::string start = "",
                                    std::vector<std::string> arguments = {}, bool follow_links = true) {
    PosixDosConfig config;
    config.start_directory = start.empty() ? root_.string() : start;
    config.environment = std::move(environment);
    config.arguments = std::move(arguments);
    config.follow_links = follow_links;
    config.host_calls = host_calls;
    config.problem_observer = problem_observer;
    if (null_in_ < 0) null_in_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_out_ < 0) null_out_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    config.input_fd = null_in_;
    config.output_fd = null_out_;
    std::string error;
    auto dos = make_posix_dos(config, error);
    EXPECT_TRUE(dos) << error;
    return dos;
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
  int null_in_ = -1;
  int null_out_ = -1;
};

}  // namespace kormix::platform::testing
