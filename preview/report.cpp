#include "preview/report.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace kormix::preview {

namespace {

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::Sweep:
      return "sweep";
    case Mode::Recorded:
      return "recorded";
    case Mode::None:
      break;
  }
  return "none";
}

void append_hex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const char text[4] = {'<', kDigits[c >> 4], kDigits[c & 0xF], '>'};
  out.append(text, sizeof text);
}

// visible's bytes added to out, so that a report of many lines builds no
// string per field.
void append_visible(std::string& out, std::string_view bytes) {
  std::size_t plain = 0;  // the start of the run of printable bytes not yet copied
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c >= 0x7F) {
      out.append(bytes.substr(plain, i - plain));
      append_hex(out, c);
      plain = i + 1;
    }
  }
  out.append(bytes.substr(plain));
}

void append_number(std::string& out, uint64_t n) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// A block's body, after its title line.
void text_block(std::string& out, const Block& b) {
  if (b.name) {
    out += "  name: ";
    append_visible(out, *b.name);
    out += '\n';
  }
  for (const Match& m : b.matches) {
    out += "  host: ";
    append_visible(out, m.host);
    out += " (";
    append_number(out, m.length);
    out += " bytes): ";
    out += m.action;
    out += '\n';
  }
  out += "  action: ";
  out += b.action;
  if (b.message) {
    out += ": ";
    append_visible(out, *b.message);
  }
  out += '\n';
  for (const std::string& w : b.warnings) {
    out += "  warning: ";
    append_visible(out, w);
    out += '\n';
  }
}

// A JSON string of bytes taken as Latin-1 code points, written in UTF-8.
void json_string(std::string& out, const std::string& bytes) {
  out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out += '"';
}

void json_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json_string(out, *value);
  } else {
    out += "null";
  }
}

void json_block(std::string& out, const Block& b, bool line) {
  out += "{";
  if (line) {
    out += "\"number\": " + std::to_string(b.number) + ", \"text\": ";
    json_string(out, b.text);
    out += ", \"name\": ";
    json_optional(out, b.name);
    out += ", ";
  }
  out += "\"matches\": [";
  for (std::size_t i = 0; i < b.matches.size(); ++i) {
    if (i) out += ", ";
    out += "{\"host\": ";
    json_string(out, b.matches[i].host);
    out += ", \"length\": " + std::to_string(b.matches[i].length) + ", \"action\": ";
    json_string(out, b.matches[i].action);
    out += "}";
  }
  out += "], \"action\": ";
  json_string(out, b.action);
  out += ", \"message\": ";
  json_optional(out, b.message);
  out += ", \"warnings\": [";
  for (std::size_t i = 0; i < b.warnings.size(); ++i) {
    if (i) out += ", ";
    json_string(out, b.warnings[i]);
  }
  out += "]}";
}

}  // namespace

std::string visible(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_visible(out, bytes);
  return out;
}

std::string format_text(const Report& report) {
  std::string out;
  // A line's block takes about 150 bytes: room for them all saves copying
  // the report as it grows.
  out.reserve(256 + 160 * report.lines.size() + 32 * report.deleted.size());
  switch (report.mode) {
    case Mode::Sweep:
      out += "kormix would sweep Files.lst in " + visible(report.start_directory) + "\n";
      break;
    case Mode::Recorded:
      out += "kormix /D would delete what filekill.lst records in " + visible(report.start_directory) + "\n";
      break;
    case Mode::None:
      out += "mode none: this tail selects neither pass; kormix would do nothing and print nothing\n";
      break;
  }
  if (report.before) {
    out += "before the first line:\n";
    text_block(out, *report.before);
  }
  for (const Block& b : report.lines) {
    out += "\nline ";
    append_number(out, b.number);
    out += ": ";
    append_visible(out, b.text);
    out += '\n';
    text_block(out, b);
  }
  if (report.after) {
    out += "\nafter the last line:\n";
    text_block(out, *report.after);
  }
  out += "\nsummary:\n";
  out += "  files deleted: " + std::to_string(report.deleted.size()) + "\n";
  for (const std::string& path : report.deleted) {
    out += "    ";
    append_visible(out, path);
    out += '\n';
  }
  out += "  filekill.lst afterwards: " + std::to_string(report.record_bytes) + " bytes\n";
  out += "  output: " + (report.output.empty() ? std::string("none") : visible(report.output)) + "\n";
  for (const std::string& note : report.notes) out += "  note: " + visible(note) + "\n";
  return out;
}

std::string format_json(const Report& report) {
  std::string out = "{\"mode\": ";
  json_string(out, mode_name(report.mode));
  out += ", \"lines\": [";
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    out += i ? ",\n  " : "\n  ";
    json_block(out, report.lines[i], true);
  }
  out += "],\n \"before\": ";
  if (report.before) {
    json_block(out, *report.before, false);
  } else {
    out += "null";
  }
  out += ",\n \"after\": ";
  if (report.after) {
    json_block(out, *report.after, false);
  } else {
    out += "null";
  }
  out += ",\n \"summary\": {\"deleted\": [";
  for (std::size_t i = 0; i < report.deleted.size(); ++i) {
    if (i) out += ", ";
    json_string(out, report.deleted[i]);
  }
  out += "], \"record_bytes\": " + std::to_string(report.record_bytes) + ", \"output\": ";
  json_string(out, report.output);
  out += ", \"notes\": [";
  for (std::size_t i = 0; i < report.notes.size(); ++i) {
    if (i) out += ", ";
    json_string(out, report.notes[i]);
  }
  out += "]}}\n";
  return out;
}

}  // namespace kormix::preview
