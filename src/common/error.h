// Error values shared by every unit: functions that can fail return
// kvr::Result<T>, which holds either the value or an Error whose message is
// the text the program reports.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace kvr {

struct Error {
  // The text reported to the caller (and usually logged by it).
  std::string message;
  // Unit-specific classification (0 when the unit defines none); lets callers
  // tell, say, a NO reply from a dropped connection without parsing text.
  int code = 0;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << "Error{" << e.code << ", \"" << e.message << "\"}";
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace kvr
