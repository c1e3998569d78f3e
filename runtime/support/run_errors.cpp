/*
 * Turns a failure into a stored error number and location, a C++ exception, and later a printed
 * report. Entering a service records the call site, raising an error converts that site into a
 * location and throws, and the catching code then prints from the shared error state, so the state
 * must still stand at that point. Message texts come from a byte block built at compile time and
 * searched by id. Output goes byte by byte through direct console output.
 */
#include "runtime/support/run_errors.h"

#include <array>
#include <cstring>
#include <string_view>

#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

constexpr uint16_t kUnprintableError = 0x10FF;
constexpr uint16_t kHitAnyKey = 0x8007;
constexpr uint16_t kIn = 0x8008;
constexpr uint16_t kModule = 0x800B;
constexpr uint16_t kAtAddress = 0x800C;
constexpr uint16_t kEndOfCatalogue = 0xFFFF;

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

struct Message {
  uint16_t id;
  std::string_view text;
};

// An error's id is 1000h plus its number, so 52 is found as 1034h. Order is free because the
// lookup scans from the start, but a text must not contain 00h, which ends an entry.
constexpr Message kMessages[] = {
    {0x1005, "Illegal function call"},
    {0x1007, "Out of memory"},
    {0x100E, "Out of string space"},
    {0x1010, "String formula too complex"},
    {0x1018, "Device timeout"},
    {0x1019, "Device fault"},
    {0x101B, "Out of paper"},
    {0x1034, "Bad file name or number"},
    {0x1035, "File not found"},
    {0x1036, "Bad file mode"},
    {0x1037, "File already open"},
    {0x1039, "Device I/O error"},
    {0x103D, "Disk full"},
    {0x103E, "Input past end of file"},
    {0x103F, "Bad record number"},
    {0x1040, "Bad file name"},
    {0x1043, "Too many files"},
    {0x1044, "Device unavailable"},
    {0x1046, "Permission denied"},
    {0x1047, "Disk not ready"},
    {0x1048, "Disk-media error"},
    {0x104B, "Path/File access error"},
    {0x104C, "Path not found"},
    {kUnprintableError, "Unprintable error"},
    {kHitAnyKey, "Hit any key to return to system"},
    {kIn, " in "},
    {kModule, "module "},
    {kAtAddress, " at address "},
    {kFirstStartupFailure, "Requires DOS 2.10 or later"},
};

// The block's size: the marker, each entry's id, text and 00h, the closing id.
constexpr std::size_t catalogue_size() {
  // Eight bytes for the marker and two for the closing id. This sum must match what
  // build_catalogue writes, as it fixes the array's length.
  std::size_t size = 8 + 2;
  for (const Message& m : kMessages) size += 2 + m.text.size() + 1;
  return size;
}

constexpr std::array<uint8_t, catalogue_size()> build_catalogue() {
  std::array<uint8_t, catalogue_size()> block{};
  std::size_t at = 0;
  for (char c : std::string_view("<<FMSG>>")) block[at++] = static_cast<uint8_t>(c);
  auto put_id = [&](uint16_t id) {
    // Low byte first: 1005h is stored as 05h 10h, the order message_text reads back.
    block[at++] = static_cast<uint8_t>(id & 0xFF);
    block[at++] = static_cast<uint8_t>(id >> 8);
  };
  for (const Message& m : kMessages) {
    put_id(m.id);
    for (char c : m.text) block[at++] = static_cast<uint8_t>(c);
    block[at++] = 0;
  }
  put_id(kEndOfCatalogue);
  return block;
}

// Built by the compiler: a run out of memory can still print its report.
constexpr std::array<uint8_t, catalogue_size()> kCatalogue = build_catalogue();

void put(uint8_t byte) { dos().direct_console_output(byte); }

void put_line_end() {
  put(kCr);
  put(kLf);
}

void put_hex4(uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Highest digit first, leading zeros kept: 0C89h prints as 0C89.
  for (int shift = 12; shift >= 0; shift -= 4) put(static_cast<uint8_t>(kDigits[(value >> shift) & 0xF]));
}

// Folds the 32-bit FNV-1a hash to 16 bits.
uint16_t fnv1a_16(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return static_cast<uint16_t>((hash >> 16) ^ (hash & 0xFFFF));
}

}  // namespace

ServiceEntry::ServiceEntry(const CallSite& site) {
  ErrorState& errors = error_state();
  // Only a call arriving at depth 0 records its site, so an error inside nested services is
  // reported where the program's own code called.
  if (errors.service_depth++ == 0) errors.site = site;
}

// Also runs while an exception unwinds. The site itself stays, so an error raised afterwards still
// gets the location of the last outermost service.
ServiceEntry::~ServiceEntry() { --error_state().service_depth; }

ErrorLocation location_of(const CallSite& site) {
  std::string_view file = site.file_name();
  std::size_t slash = file.find_last_of("/\\");
  // Drops the directories, so the hash does not depend on where the sources were built.
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  uint32_t line = site.line();
  uint32_t column = site.column();
  return ErrorLocation{fnv1a_16(file), static_cast<uint16_t>(((line << 5) | (column & 0x1F)) & 0xFFFF)};
}

void raise_error(uint16_t code) {
  // The site was recorded when the program's code entered the service.
  ErrorState& errors = error_state();
  errors.location = location_of(errors.site);
  errors.error_number = code;
  detail::State& st = detail::state();
  // Temporaries of the abandoned expression go back to the string space here, before the throw
  // leaves the service.
  st.temporaries.release_all(st.space);
  throw RunTimeErrorRaised{code};
}

std::optional<uint16_t> extended_error_of_last_failure() {
  if (dos().version().major < 3) return std::nullopt;
  return dos().extended_error();
}

uint16_t access_denial_code(std::optional<uint16_t> extended) {
  // An empty optional equals neither code, so an unknown cause falls through to 75.
  bool shared = extended == platform::dos_error::kSharingViolation || extended == platform::dos_error::kLockViolation;
  return shared ? error::kPermissionDenied : error::kPathFileAccessError;
}

void access_denial_error() { raise_error(access_denial_code()); }

std::span<const uint8_t> message_catalogue() { return kCatalogue; }

std::optional<std::string_view> message_text(uint16_t id) {
  std::span<const uint8_t> block = message_catalogue();
  std::size_t at = 8;  // past the marker
  while (at + 2 <= block.size()) {
    uint16_t entry = static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
    if (entry == kEndOfCatalogue) break;
    at += 2;
    std::size_t end = at;
    while (end < block.size() && block[end] != 0) ++end;
    // The view points into the constant catalogue, so it stays valid and needs no allocation.
    if (entry == id) return std::string_view(reinterpret_cast<const char*>(block.data() + at), end - at);
    at = end + 1;
  }
  return std::nullopt;
}

std::string_view printed_message(uint16_t id) {
  // A bare 7 becomes 1007h, while ids with a high byte, such as 9800h, pass unchanged.
  if ((id >> 8) == 0) id = static_cast<uint16_t>(0x1000 | id);
  std::optional<std::string_view> text = message_text(id);
  // The fallback is dereferenced unchecked, so the table must keep its kUnprintableError entry.
  return text ? *text : *message_text(kUnprintableError);
}

void print_message(uint16_t id) {
  for (char c : printed_message(id)) put(static_cast<uint8_t>(c));
}

void report_error() {
  const ErrorState& errors = error_state();
  if (errors.report_observer != nullptr) errors.report_observer->error_reported(errors.error_number);
  put_line_end();
  print_message(errors.error_number);
  if (errors.error_number < kFirstStartupFailure) {
    print_message(kIn);
    print_message(kModule);
    const ModuleHeader* module = current_module();
    for (std::size_t i = 0; i < 8; ++i) put(module ? static_cast<uint8_t>(module->module_name[i]) : ' ');
    print_message(kAtAddress);
    put_hex4(errors.location.segment);
    put(':');
    put_hex4(errors.location.offset);
  }
  put_line_end();
}

void exit_prompt() {
  const ErrorState& errors = error_state();
  if (errors.error_number == 0 || errors.stdin_redirected || errors.stdout_redirected) return;
  put_line_end();
  print_message(kHitAnyKey);
  // A short pause so that a key already on its way does not close the prompt.
  volatile unsigned counter = 0;
  // The volatile counter keeps the compiler from removing the empty loop; the default 200 rounds
  // make 200,000 steps.
  for (unsigned round = 0; round < options().pause_rounds; ++round) {
    for (counter = 0; counter < 1000;) {
      unsigned next = counter + 1;
      counter = next;
    }
  }
  dos().flush_and_read_key();
  put_line_end();
}

}  // namespace kormix::runtime
