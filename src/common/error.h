// Error values shared by every unit: functions that can fail return
// kvr::Result<T>, which holds either the value or an Error whose message is
// the text the program reports and whose kind says what sort of failure it
// was. Library code returns these; only the runners and the command line
// raise or end the process.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kvr {

// What sort of failure an Error is, for callers that act on it without
// parsing its text. One list for the whole program, so that a kind means the
// same whatever unit returned it. Most errors are kUnspecified: only kinds
// some caller tells apart are listed.
enum class ErrorKind : std::uint8_t {
  kUnspecified = 0,  // not classified; the text says what failed

  // Kinds any unit may return.
  kNotFound,         // what was named does not exist (a directory, a file)
  kAlreadyExists,    // what was to be made exists already (a bucket)
  kCorruption,       // stored bytes break their format (a damaged queue file)
  kNotSupported,     // the peer lacks what the call needs (a capability the server does not announce)
  kInvalidArgument,  // the call cannot be done with what it was given (an empty key, a closed
                     // transaction, a user name that cannot name a file)
  kIOError,          // a system call on a file or a mapping failed
  kUnavailable,      // a place or a party cannot be used at all (a directory no file can be made in,
                     // a server that cannot be reached)
  kAborted,          // the work was abandoned by a failure raised and logged on the way
  kEndOfInput,       // the input holds nothing more to read

  // The IMAP conversation.
  kNo,             // the server completed the command with NO
  kBad,            // the server completed the command with BAD
  kBye,            // the server said BYE and closed while a command ran
  kConnection,     // resolve / connect / read / write failed, or the peer closed
  kTimeout,        // connect, greeting or a wait for the server took too long
  kTls,            // TLS handshake or certificate verification failed
  kProtocol,       // the server sent something that is not IMAP
  kRefused,        // the command was refused before anything was sent
  kLoginDisabled,  // LOGINDISABLED announced; LOGIN not sent
};

// The kind's name without its "k" ("NotFound", "No"), for test output and
// debugging; never part of a text the program reports.
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnspecified:
      return "Unspecified";
    case ErrorKind::kNotFound:
      return "NotFound";
    case ErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case ErrorKind::kCorruption:
      return "Corruption";
    case ErrorKind::kNotSupported:
      return "NotSupported";
    case ErrorKind::kInvalidArgument:
      return "InvalidArgument";
    case ErrorKind::kIOError:
      return "IOError";
    case ErrorKind::kUnavailable:
      return "Unavailable";
    case ErrorKind::kAborted:
      return "Aborted";
    case ErrorKind::kEndOfInput:
      return "EndOfInput";
    case ErrorKind::kNo:
      return "No";
    case ErrorKind::kBad:
      return "Bad";
    case ErrorKind::kBye:
      return "Bye";
    case ErrorKind::kConnection:
      return "Connection";
    case ErrorKind::kTimeout:
      return "Timeout";
    case ErrorKind::kTls:
      return "Tls";
    case ErrorKind::kProtocol:
      return "Protocol";
    case ErrorKind::kRefused:
      return "Refused";
    case ErrorKind::kLoginDisabled:
      return "LoginDisabled";
  }
  return "?";
}

inline std::ostream& operator<<(std::ostream& os, ErrorKind kind) { return os << ErrorKindName(kind); }

struct Error {
  // The text reported to the caller (and usually logged by it).
  std::string message;
  // What sort of failure this is; lets callers tell, say, a NO reply from a
  // dropped connection without parsing text.
  ErrorKind kind = ErrorKind::kUnspecified;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << "Error{" << e.kind << ", \"" << e.message << "\"}";
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnspecified) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

}  // namespace kvr
