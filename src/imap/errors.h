// Error codes (kvr::Error::code) of the IMAP unit.
#pragma once

namespace kvr::imap {

// kvr::Error::code values of this unit.
enum ErrorCode : int {
  kErrNo = 1,             // the server completed the command with NO
  kErrBad = 2,            // the server completed the command with BAD
  kErrConnection = 3,     // resolve / connect / read / write failed, or the peer closed
  kErrTimeout = 4,        // connect or greeting took too long
  kErrTls = 5,            // handshake or certificate verification failed
  kErrProtocol = 6,       // the server sent something that is not IMAP
  kErrRefused = 7,        // the command table refused the command; nothing was sent
  kErrNotAvailable = 8,   // the server does not announce the capability the command needs
  kErrLoginDisabled = 9,  // LOGINDISABLED announced; LOGIN not sent
  kErrBye = 10,           // the server said BYE and closed while a command ran
};

}  // namespace kvr::imap
