/*
 * Writes a finished Report either as text for a reader or as one JSON document, appending to a
 * single string. Both forms walk the same blocks and summary and share action_name. They differ in
 * how they treat raw bytes: the text form shows unprintable ones as hex in angle brackets through
 * append_visible, while json_string escapes them or writes them as UTF-8. Optional parts are left
 * out or put in words in the text, but mostly become null in the JSON.
 */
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
  // The array has no terminating zero, so sizeof is exactly the four characters to append: 0x1A
  // gives <1A>.
  const char text[4] = {'<', kDigits[c >> 4], kDigits[c & 0xF], '>'};
  out.append(text, sizeof text);
}

// visible's bytes added to out, so that a report of many lines builds no
// string per field.
void append_visible(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  std::size_t plain = 0;  // the start of the run of printable bytes not yet copied
  for (; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Copies the printable run so far, then the escape. For A, B, 0x82, C the run AB is copied at
    // i = 2, <82> follows, plain becomes 3, and the append after the loop adds C.
    if (c < 0x20 || c >= 0x7F) {
      out.append(bytes.substr(plain, i - plain));
      append_hex(out, c);
      plain = i + 1;
    }
  }
  out.append(bytes.substr(plain));
}

void append_number(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
  // terminating zero, hence the length taken from the end pointer.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

std::string stop_place(const Stop& stop) {
  switch (stop.where) {
    case Stop::Where::Before:
      return "before the first line";
    case Stop::Where::After:
      return "after the last line";
    case Stop::Where::Line:
      break;
  }
  // stop.line is read only for a stop at a line; the other two places have no number to show.
  return "line " + std::to_string(stop.line);
}

// A block's body: it ends the title line before it, and each of its own
// lines starts with the end of the one before.
void text_block(std::string& out, const Block& b) {
  if (b.name) {
    out += "\n  name: ";
    append_visible(out, *b.name);
  }
  for (const Match& m : b.matches) {
    out += "\n  host: ";
    append_visible(out, m.host);
    out += " (";
    append_number(out, m.length);
    // Only 1 takes the singular: 0 gives "(0 bytes)".
    out += m.length == 1 ? " byte): " : " bytes): ";
    out += action_name(m.action);
  }
  out += "\n  action: ";
  // Written for every block, even when the action is none; a message follows on the same line, as
  // in "action: stop: " and its text.
  out += action_name(b.action);
  if (b.message) {
    out += ": ";
    append_visible(out, *b.message);
  }
  if (b.reason) {
    out += "\n  reason: ";
    append_visible(out, *b.reason);
  }
  for (const std::string& w : b.warnings) {
    out += "\n  warning: ";
    append_visible(out, w);
  }
  // Ends the block's last line. As the next title starts with a newline of its own, an empty line
  // separates the two.
  out += '\n';
}

// A JSON string of bytes taken as Latin-1 code points, written in UTF-8.
// Runs of bytes that stand for themselves are copied whole.
void json_string(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t plain = 0;  // the start of the run not yet copied
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Quote and backslash are printable but must be escaped in JSON, so they end a run as well.
    // 0x7F is treated as a control byte.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
    out.append(bytes.substr(plain, i - plain));
    plain = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      // Bytes from 0x80 up take two bytes in UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
      // 0xA9. The result is valid UTF-8 whatever the input's code page, but a reader must map the
      // code points back to get the bytes.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.append(bytes.substr(plain));
  out += '"';
}

// Keeps an absent value, null, apart from an empty one, which is written as "".
void json_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json_string(out, *value);
  } else {
    out += "null";
  }
}

void json_block(std::string& out, const Block& b, bool line) {
  out += "{";
  // The blocks before and after the lines have no number, text or name, so these keys are missing
  // from their objects rather than null.
  if (line) {
    out += "\"number\": ";
    append_number(out, b.number);
    out += ", \"text\": ";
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
    out += ", \"length\": ";
    append_number(out, b.matches[i].length);
    out += ", \"action\": ";
    json_string(out, action_name(b.matches[i].action));
    out += "}";
  }
  out += "], \"action\": ";
  json_string(out, action_name(b.action));
  out += ", \"message\": ";
  json_optional(out, b.message);
  out += ", \"reason\": ";
  json_optional(out, b.reason);
  out += ", \"warnings\": [";
  for (std::size_t i = 0; i < b.warnings.size(); ++i) {
    if (i) out += ", ";
    json_string(out, b.warnings[i]);
  }
  out += "]}";
}

}  // namespace

// The views point at string literals and stay valid for the whole run. Both report forms print
// these words, so changing one changes the JSON values too.
std::string_view action_name(Action action) {
  switch (action) {
    case Action::Delete:
      return "delete";
    case Action::Keep:
      return "keep";
    case Action::CreateDelete:
      return "create+delete";
    case Action::Stop:
      return "stop";
    case Action::None:
      break;
  }
  return "none";
}

std::string visible(const std::string& bytes) {
  std::string out;
  // A lower bound: each escaped byte takes four characters, so the string may still grow.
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
      // Here the command line is shown instead of the start directory, since no pass was chosen.
      out += "mode none: the command line \"" + visible(report.tail) +
             "\" selects neither pass; kormix would do nothing and print nothing\n";
      break;
  }
  for (const std::string& w : report.warnings) out += "warning: " + visible(w) + "\n";
  if (report.before) {
    // No newline in front, unlike the other titles: this one directly follows the mode line or the
    // warnings.
    out += "before the first line:";
    text_block(out, *report.before);
  }
  for (const Block& b : report.lines) {
    out += "\nline ";
    append_number(out, b.number);
    out += ": ";
    append_visible(out, b.text);
    text_block(out, b);
  }
  if (report.after) {
    out += "\nafter the last line:";
    text_block(out, *report.after);
  }
  out += "\nsummary:\n";
  out += "  files deleted: ";
  append_number(out, report.deleted.size());
  for (const std::string& path : report.deleted) {
    // Each path starts its own line, and the next label begins with the newline that ends the
    // list. With no deletions the count 0 stands alone.
    out += "\n    ";
    append_visible(out, path);
  }
  out += "\n  filekill.lst afterwards: ";
  // An empty record and a missing one differ: a value of 0 prints "0 bytes", no value prints "no
  // filekill.lst".
  if (report.record_bytes) {
    append_number(out, *report.record_bytes);
    out += *report.record_bytes == 1 ? " byte\n" : " bytes\n";
  } else {
    out += "no filekill.lst\n";
  }
  out += "  stop: ";
  if (report.stop) {
    out += stop_place(*report.stop);
    out += ": ";
    append_visible(out, report.stop->message);
    out += ": ";
    append_visible(out, report.stop->reason);
    out += "\n";
  } else {
    out += "none, the run goes to its end\n";
  }
  // Line ends in the output show as <0D><0A>, so the whole of it stays on one line.
  out += "  output: " + (report.output.empty() ? std::string("none") : visible(report.output)) + "\n";
  for (const std::string& note : report.notes) out += "  note: " + visible(note) + "\n";
  return out;
}

std::string format_json(const Report& report) {
  std::string out;
  // A line's object takes about 200 bytes: room for them all saves copying
  // the document as it grows.
  out.reserve(256 + 224 * report.lines.size() + 40 * report.deleted.size());
  out += "{\"mode\": ";
  json_string(out, mode_name(report.mode));
  out += ", \"tail\": ";
  json_string(out, report.tail);
  out += ", \"warnings\": [";
  for (std::size_t i = 0; i < report.warnings.size(); ++i) {
    if (i) out += ", ";
    json_string(out, report.warnings[i]);
  }
  out += "], \"lines\": [";
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    // The comma goes before each object but the first, which puts every line's object on its own
    // row and leaves no trailing comma, which JSON forbids.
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
  out += "], \"record_bytes\": ";
  if (report.record_bytes) {
    append_number(out, *report.record_bytes);
  } else {
    out += "null";
  }
  out += ", \"stop\": ";
  if (report.stop) {
    out += "{\"where\": ";
    json_string(out, report.stop->where == Stop::Where::Before  ? "before"
                     : report.stop->where == Stop::Where::After ? "after"
                                                                : "line");
    out += ", \"line\": ";
    // The key is present for every stop, but holds a number only when the stop is at a line;
    // otherwise it is null.
    if (report.stop->where == Stop::Where::Line) {
      append_number(out, report.stop->line);
    } else {
      out += "null";
    }
    out += ", \"message\": ";
    json_string(out, report.stop->message);
    out += ", \"reason\": ";
    json_string(out, report.stop->reason);
    out += "}";
  } else {
    out += "null";
  }
  out += ", \"output\": ";
  // Empty output is an empty string here, where the text form prints "none".
  json_string(out, report.output);
  out += ", \"notes\": [";
  for (std::size_t i = 0; i < report.notes.size(); ++i) {
    if (i) out += ", ";
    json_string(out, report.notes[i]);
  }
  // Closes the notes, then the summary, which also holds stop and output, then the document.
  out += "]}}\n";
  return out;
}

}  // namespace kormix::preview
