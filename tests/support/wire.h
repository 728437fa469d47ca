// The test server's side of the IMAP wire: limits of what it reads, and the
// forms values take in its responses. Reading commands and writing
// responses are Session's (wire.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "imap/reader.h"

namespace kvr::testserver {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxLiteral = 256u * 1024 * 1024;

// A quoted string.
std::string Quote(std::string_view s);
// Mailbox names go out in modified UTF-7 as quoted strings.
std::string WireName(const std::string& utf8);
// An atom, a string or a number: what a command takes as text.
bool IsTextValue(const imap::Value& v);

}  // namespace kvr::testserver
