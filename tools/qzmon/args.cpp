#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "output.h"

namespace qzmon {

namespace {

bool parse_seconds(const std::string& option, const char* text, bool zero_allowed, double& value) {
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) || parsed < 0 ||
      (!zero_allowed && parsed == 0)) {
    fail_line(format("%s needs a %s number of seconds, got '%s'", option.c_str(),
                     zero_allowed ? "non-negative" : "positive", text));
    return false;
  }
  value = parsed;
  return true;
}

bool parse_streams(const char* text, std::vector<const StreamEntry*>& streams) {
  streams.clear();
  std::string list = text;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = list.find(',', begin);
    const std::string stem = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const StreamEntry* entry = find_stream(stem);
    if (!entry) {
      fail_line(format("unknown stream '%s' (see qzmon --help for the stream names)", stem.c_str()));
      return false;
    }
    bool duplicate = false;
    for (const StreamEntry* seen : streams) duplicate = duplicate || seen == entry;
    if (!duplicate) streams.push_back(entry);
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

}  // namespace

Option flag_option(const std::string& name, const std::string& help, bool& target) {
  return Option{name, "", help, [&target](const std::string&, const char*) {
                  target = true;
                  return true;
                }};
}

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

bool parse_options(const Command& command, const std::vector<Option>& options, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string given = argv[i];
    const Option* option = nullptr;
    for (const Option& o : options)
      if (o.name == given) option = &o;
    if (!option) {
      fail_line(format("unknown option '%s' for %s (see qzmon --help)", given.c_str(), command.name));
      return false;
    }
    const char* value = nullptr;
    if (!option->value.empty()) {
      if (i + 1 >= argc) {
        fail_line(format("%s needs a value", given.c_str()));
        return false;
      }
      value = argv[++i];
    }
    if (!option->set(given, value)) return false;
  }
  return true;
}

}  // namespace qzmon
