#include "foundation/owner_email.hpp"

#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr std::size_t maxEmailBytes = 254;
constexpr std::size_t maxLocalChars = 64;

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool asciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// \s as the pattern engine of the original rule reads it.
bool patternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The pattern counts characters, not bytes: UTF-8 continuation bytes are not
// characters of their own.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

std::string normalizeOwnerEmail(std::string_view value) {
  return toLower(trimSpace(value));
}

// The pattern by hand: the local part holds no "@", so the first "@" is the
// only one; the domain's last label is letters only, so it can only follow
// the domain's last dot.
bool matchesOwnerEmailPattern(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.empty() || characterCount(local) > maxLocalChars) return false;
  for (char c : local) {
    if (patternSpace(c)) return false;
  }
  auto dot = domain.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view host = domain.substr(0, dot);
  std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2 || top.size() > 63) return false;
  for (char c : top) {
    if (!asciiLetter(c)) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  if (!asciiAlnum(host.front()) || !asciiAlnum(host.back())) return false;
  for (char c : host) {
    if (!asciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool validOwnerEmail(std::string_view normalized) {
  return !normalized.empty() && normalized.size() <= maxEmailBytes &&
         matchesOwnerEmailPattern(normalized) && normalized.find("..") == std::string_view::npos;
}

std::string maskOwnerEmail(std::string_view value) {
  std::string email = normalizeOwnerEmail(value);
  auto at = email.find('@');
  if (at == std::string::npos || email.find('@', at + 1) != std::string::npos || at == 0 ||
      at + 1 == email.size()) {
    return "***";
  }
  return email.substr(0, 1) + "***@" + email.substr(at + 1);
}

}  // namespace tarvo
