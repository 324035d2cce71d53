/*
 * Translates topic and type names between their ROS 2 and DDS spellings, checks namespaces and
 * parses domain ids. The functions share no state, and bad input is reported through the result:
 * false, or an empty string from the type name conversions.
 */
#include "names.h"

#include <cctype>
#include <cstdlib>

namespace qzbridge {
namespace {

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool valid_namespace(const std::string& ns, std::string& why) {
  if (ns.empty() || ns[0] != '/') {
    why = "it must start with '/'";
    return false;
  }
  // The root has to pass here, since the trailing '/' test below would refuse it.
  if (ns == "/") return true;
  if (ns.back() == '/') {
    why = "it must not end with '/'";
    return false;
  }
  // True while no character of the current token has been read. In "/a//b" the second '/' arrives
  // with it still set, which gives the empty-name error.
  bool token_start = true;
  for (std::size_t i = 1; i < ns.size(); ++i) {
    const char c = ns[i];
    if (c == '/') {
      if (token_start) {
        why = "it has an empty name between two '/'";
        return false;
      }
      token_start = true;
      continue;
    }
    if (!name_char(c)) {
      why = "it may hold only letters, digits, '_' and '/'";
      return false;
    }
    if (token_start && digit(c)) {
      why = "a name in it starts with a digit";
      return false;
    }
    token_start = false;
  }
  // DDS topic names (with "rt" and the topic's own name) must stay below
  // 256 characters for ROS 2 tools.
  if (ns.size() > 200) {
    why = "it is longer than 200 characters";
    return false;
  }
  return true;
}

std::string device_namespace(const std::string& serial) {
  std::string token;
  for (const char c : serial) token += name_char(c) ? c : '_';
  // Serial "12-ab" becomes "_12_ab", and an empty serial becomes "_", so the token is never empty.
  if (token.empty() || digit(token[0])) token = "_" + token;
  return "/qz/" + token;
}

std::string dds_topic_name(const std::string& ros_topic) { return "rt" + ros_topic; }

std::string ros_topic_name(const std::string& ns, const std::string& relative) {
  if (!relative.empty() && relative[0] == '/') return relative;
  // The root already ends in '/', so joining it like other namespaces would give "//imu".
  return ns == "/" ? "/" + relative : ns + "/" + relative;
}

std::string dds_type_name(const std::string& ros_type) {
  const std::size_t first = ros_type.find('/');
  if (first == std::string::npos || first == 0) return "";
  const std::size_t second = ros_type.find('/', first + 1);
  if (second == std::string::npos || second + 1 >= ros_type.size()) return "";
  if (ros_type.find('/', second + 1) != std::string::npos) return "";
  const std::string pkg = ros_type.substr(0, first);
  const std::string kind = ros_type.substr(first + 1, second - first - 1);
  if (kind.empty()) return "";
  return pkg + "::" + kind + "::dds_::" + ros_type.substr(second + 1) + "_";
}

std::string ros_type_name(const std::string& dds_type) {
  const std::string marker = "::dds_::";
  const std::size_t at = dds_type.find(marker);
  // The 2 stands for at least one character of type name plus the closing '_'.
  if (at == std::string::npos || dds_type.size() < at + marker.size() + 2 || dds_type.back() != '_') return "";
  const std::string head = dds_type.substr(0, at);  // pkg::msg
  const std::size_t sep = head.find("::");
  if (sep == std::string::npos || sep == 0 || sep + 2 >= head.size()) return "";
  return head.substr(0, sep) + "/" + head.substr(sep + 2) + "/" +
         dds_type.substr(at + marker.size(), dds_type.size() - at - marker.size() - 1);
}

bool parse_domain_id(const char* text, int& domain) {
  if (!text || !*text) return false;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (!digit(*p)) return false;
    value = value * 10 + (*p - '0');
    // Testing after each digit keeps value at 2329 or less, so a long digit string cannot overflow
    // it.
    if (value > kMaxDomainId) return false;
  }
  domain = static_cast<int>(value);
  return true;
}

}  // namespace qzbridge
