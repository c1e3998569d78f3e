// The line reader on arbitrary file bytes, delivered in refills of a size
// the input chooses: the lines read must be exactly those of the text line
// rules (CR ends a line, LF after it is consumed, an LF is data and so is a
// CR right after it, NUL dropped, 1Ah or the physical end ends the data).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos_services.h"
#include "runtime/files/channels.h"
#include "runtime/files/text_lines.h"
#include "runtime/program/program.h"
#include "support/null_dos.h"

namespace {

using namespace kormix;
using platform::DosResult;
using platform::DosStatus;
using platform::Handle;

constexpr Handle kListHandle = 5;

// DOS with one file, "C:\FILES.LST", whose bytes are the fuzz input; each
// read delivers at most `chunk` bytes, as a slow device or a pipe might.
// Everything else fails: the reader must need nothing more.
class MemoryDos : public testing::NullDos {
 public:
  MemoryDos(std::string data, std::size_t chunk)
      : NullDos(platform::dos_error::kAccessDenied), data_(std::move(data)), chunk_(chunk) {}

  std::string console;
  bool open_now = false;

  DosResult<Handle> open(const std::string& name, uint8_t access) override {
    if (name != "C:\\FILES.LST" || access != 0) return fail<Handle>(platform::dos_error::kFileNotFound);
    if (open_now) return fail<Handle>(platform::dos_error::kTooManyOpenFiles);
    open_now = true;
    position_ = 0;
    return DosResult<Handle>::success(kListHandle);
  }
  DosStatus close(Handle h) override {
    if (h != kListHandle || !open_now) return fail<platform::Nothing>(platform::dos_error::kInvalidHandle);
    open_now = false;
    return DosStatus::success({});
  }
  DosResult<uint16_t> read(Handle h, uint8_t* buffer, uint16_t count) override {
    if (h != kListHandle || !open_now) return fail<uint16_t>(platform::dos_error::kInvalidHandle);
    std::size_t n = std::min<std::size_t>({count, chunk_, data_.size() - position_});
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(data_[position_ + i]);
    position_ += n;
    return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
  }
  // The list and the standard handles alike: files on C: (no prompt).
  DosResult<uint16_t> device_information(Handle) override { return DosResult<uint16_t>::success(0x0002); }
  DosResult<platform::FileIdentity> file_identity(const std::string& name) override {
    if (name != "C:\\FILES.LST") return fail<platform::FileIdentity>(platform::dos_error::kFileNotFound);
    return DosResult<platform::FileIdentity>::success({1, 1});
  }
  DosResult<platform::FileIdentity> handle_identity(Handle) override {
    return DosResult<platform::FileIdentity>::success({1, 1});
  }
  // C: at its root, for the list's canonical name.
  DosResult<std::string> current_directory(uint8_t) override { return DosResult<std::string>::success(""); }
  void direct_console_output(uint8_t byte) override { console.push_back(static_cast<char>(byte)); }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

// The line rules, written out plainly.
std::vector<std::string> model_lines(const std::string& file) {
  std::string data = file.substr(0, file.find('\x1a'));
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < data.size()) {
    std::string line;
    bool after_lf = false;
    while (i < data.size()) {
      char c = data[i++];
      if (c == '\r' && !after_lf) {
        if (i < data.size() && data[i] == '\n') ++i;
        break;
      }
      if (c == '\0') continue;
      line.push_back(c);
      after_lf = c == '\n';
    }
    lines.push_back(line);
  }
  return lines;
}

runtime::StringDescriptor line;
runtime::StringDescriptor* const kVariables[] = {&line};
std::vector<std::string> g_lines;
bool g_extra_end_test_ok = true;

void reader_main() {
  static runtime::StringConstant kName("files.lst");
  static runtime::StringConstant kEmpty("");
  runtime::open_channel(kName, 1, -1, runtime::OpenMode::Input);
  while (runtime::at_end_of_file(1) == 0) {
    // Asking twice consumes nothing.
    if (runtime::at_end_of_file(1) != 0) g_extra_end_test_ok = false;
    runtime::read_line(1, kEmpty, 1, line);
    g_lines.emplace_back(runtime::view(line));
  }
  if (runtime::at_end_of_file(1) != -1) g_extra_end_test_ok = false;
  int16_t one = 1;
  runtime::close_channels(std::span<const int16_t>(&one, 1));
  runtime::end_program();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  std::size_t chunk = data[0] == 0 ? 512 : data[0];
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  MemoryDos dos(file, chunk);
  g_lines.clear();
  g_extra_end_test_ok = true;
  static const runtime::ModuleHeader header{
      {'F', 'U', 'Z', 'Z', 'L', 'I', 'N', 'E'}, nullptr, kVariables, 0, [] { reader_main(); }};
  runtime::RunTimeOptions options;
  options.pause_rounds = 0;
  options.string_space_size = 64 * 1024;  // room for a 16 KB line and its joins
  int code = runtime::start_program(dos, header, options);

  bool ok = code == 0 && dos.console.empty() && !dos.open_now && g_extra_end_test_ok &&
            g_lines == model_lines(file);
  if (!ok) {
    std::fprintf(stderr, "line reader: exit %d, report \"%s\", channel %s, %zu lines read, %zu expected\n", code,
                 dos.console.c_str(), dos.open_now ? "left open" : "closed", g_lines.size(),
                 model_lines(file).size());
    std::abort();
  }
  return 0;
}
