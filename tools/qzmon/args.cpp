/*
 * Turns a command's arguments into values in the caller's variables and builds the help text from
 * the same option list. Each option factory wraps a reference to a caller's variable in a setter,
 * so that variable must outlive the list. parse_options finds the option for each argument, works
 * out whether a value belongs to it and calls the setter, which checks the value and stores it.
 * Parsing stops at the first problem, and options applied before it keep their new values.
 */
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace qzmon {

// Leaves `value` untouched on failure. errno is cleared first because strtod sets it on a range
// error but does not reset it on success. The whole text must be used up: "5s" fails because `end`
// stops at the "s", and an empty text fails because `end` never moves.
bool parse_seconds(const std::string& option, const char* text, bool zero_allowed, double& value) {
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  // !(x <= max) also refuses NaN; ERANGE refuses both overflow and underflow.
  if (end == text || *end != '\0' || errno == ERANGE || !(parsed <= kMaxSeconds) || parsed < 0 ||
      (!zero_allowed && parsed == 0)) {
    fail_line(format("%s needs a %s number of seconds up to %.0f, got '%s'", option.c_str(),
                     zero_allowed ? "non-negative" : "positive", kMaxSeconds, text));
    return false;
  }
  value = parsed;
  return true;
}

namespace {

// Clears the target first, so a repeated option replaces the earlier list instead of adding to it.
// On an unknown name the entries found before it stay in `streams`; callers must rely on the
// result, not on the list being empty.
bool parse_streams(const char* text, std::vector<const StreamEntry*>& streams) {
  streams.clear();
  std::string list = text;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = list.find(',', begin);
    // For "slam,imu_sensor" the first round has the comma at 4 and takes characters 0 to 3, then
    // `begin` becomes 5; the second finds no comma and takes the rest. An empty piece, as in
    // "a,,b", is looked up like any other name.
    const std::string stem = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const StreamEntry* entry = find_stream_by_name(stem);
    if (!entry) {
      fail_line(format("unknown stream '%s' (see qzmon --help for the stream names)", stem.c_str()));
      return false;
    }
    bool duplicate = false;
    // Compares entries rather than the typed names, and keeps the order of first mention.
    for (const StreamEntry* seen : streams) duplicate = duplicate || seen == entry;
    if (!duplicate) streams.push_back(entry);
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

}  // namespace

// The empty value name is what makes parse_options refuse "--flag=x" and pass a null pointer,
// which this setter ignores.
Option flag_option(const std::string& name, const std::string& help, bool& target) {
  return Option{name, "", help, [&target](const std::string&, const char*) {
                  target = true;
                  return true;
                }};
}

// `value` must not be empty here: parse_options would then treat the option as a flag and pass
// null, which the setter dereferences. "--name=" arrives as a pointer to the terminator and is
// refused.
Option text_option(const std::string& name, const std::string& value, const std::string& help, std::string& target) {
  return Option{name, value, help, [&target](const std::string& option, const char* text) {
                  if (*text == '\0') {
                    fail_line(format("%s needs a non-empty value", option.c_str()));
                    return false;
                  }
                  target = text;
                  return true;
                }};
}

Option seconds_option(const std::string& name, const std::string& value, const std::string& help, double& target,
                      bool zero_allowed) {
  return Option{name, value, help, [&target, zero_allowed](const std::string& option, const char* text) {
                  return parse_seconds(option, text, zero_allowed, target);
                }};
}

Option streams_option(const std::string& name, const std::string& value, const std::string& help,
                      std::vector<const StreamEntry*>& target) {
  return Option{name, value, help,
                [&target](const std::string&, const char* text) { return parse_streams(text, target); }};
}

bool parse_options(const Command& command, const std::vector<Option>& options, int argc, char** argv, int& status) {
  // Set up front so that each failing return below needs no assignment; only help changes it. It
  // still holds kExitUsage when the result is true, so a caller that goes on to use the variable
  // must set it again.
  status = kExitUsage;
  for (int i = 0; i < argc; ++i) {
    const std::string given = argv[i];
    // Seen only when the loop reaches it: an unknown option earlier on the line is reported
    // instead, and in "--serial --help" the second word is taken as the serial.
    if (given == "--help" || given == "-h") {
      out_text(command_help(command, options));
      status = kExitOk;
      return false;
    }
    // --opt=VALUE: the name is what comes before the first '='.
    const std::size_t equals = given.rfind("--", 0) == 0 ? given.find('=') : std::string::npos;
    // Only the first "=" splits, so "--serial=a=b" gives the name "--serial" and the value "a=b".
    const std::string name = equals == std::string::npos ? given : given.substr(0, equals);
    const Option* option = nullptr;
    for (const Option& o : options)
      if (o.name == name) option = &o;
    if (!option) {
      fail_line(format("unknown option '%s' for %s (see qzmon %s --help)", name.c_str(), command.name, command.name));
      return false;
    }
    const char* value = nullptr;
    if (option->value.empty()) {
      if (equals != std::string::npos) {
        fail_line(format("%s takes no value", name.c_str()));
        return false;
      }
    } else if (equals != std::string::npos) {
      // Points into argv, not into `given`, which ends with this round. For "--seconds=5" `equals`
      // is 9 and the value starts at index 10.
      value = argv[i] + equals + 1;
    } else {
      if (i + 1 >= argc) {
        fail_line(format("%s needs a value", name.c_str()));
        return false;
      }
      // Taken whatever it looks like, so "-1" reaches the setter, which decides. The increment
      // keeps the loop from reading the value as an option.
      value = argv[++i];
    }
    if (!option->set(name, value)) return false;
  }
  return true;
}

bool parse_options(const Command& command, const std::vector<Option>& options, int argc, char** argv) {
  int status;
  if (parse_options(command, options, argc, argv, status)) return true;
  // Help printed, nothing opened yet; while the manual page collects the
  // help texts, return instead.
  if (status == kExitOk && !out_is_string()) std::exit(kExitOk);
  return false;
}

std::string indented(const std::string& text, const std::string& indent) {
  std::string out = indent;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // The test on i + 1 keeps a final newline from being followed by a stray indent: "a\nb\n" with
    // two spaces becomes "  a\n  b\n".
    if (text[i] == '\n' && i + 1 < text.size()) out += indent;
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

namespace {

constexpr std::size_t kHelpColumns = 79;

// `text` broken at spaces into lines of at most `width` characters (a longer
// word stands alone), the lines after the first prefixed with `indent`.
std::string wrapped(const std::string& text, std::size_t width, const std::string& indent) {
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    // The 1 is the joining space: with a width of 10, "abcd" and "efghij" need 11 and are split.
    // The indent is not counted, so callers subtract it from the width beforehand.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n" + indent;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

}  // namespace

std::string command_help(const Command& command, const std::vector<Option>& options) {
  std::string text = format("usage: qzmon %s %s\n\n", command.name, command.synopsis);
  text += indented(command.description, "");
  text += "\noptions (--opt VALUE or --opt=VALUE):\n";
  // The --help row is added below without being in `options`, so its length has to be the minimum.
  std::size_t width = std::strlen("--help");
  // The left column fits the longest "name VALUE": "--streams LIST" takes 9 + 1 + 4 = 14. The help
  // text then gets 79 - 4 - 14 = 61 columns, where 4 is the two spaces on each side of the left
  // column. That subtraction is unsigned, so the left column must stay below 75.
  for (const Option& o : options) width = std::max(width, o.name.size() + (o.value.empty() ? 0 : 1 + o.value.size()));
  for (const Option& o : options) {
    const std::string left = o.value.empty() ? o.name : o.name + " " + o.value;
    text += format("  %-*s  ", static_cast<int>(width), left.c_str()) +
            wrapped(o.help, kHelpColumns - 4 - width, std::string(width + 4, ' '));
  }
  text += format("  %-*s  %s\n", static_cast<int>(width), "--help", "this text");
  if (command.details) text += "\n" + indented(command.details, "");
  text += "\nexit status:\n";
  text += exit_status_text(command.name);
  return text;
}

}  // namespace qzmon
