// I/O error values shared by the IPC channel and the network layer: a kind,
// the system's error number when there is one, and the message text that
// goes into logs ("... (os error N)" for a system error).
#pragma once

#include <string>
#include <string_view>

namespace vyx_common {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view error_kind_name(ErrorKind kind);
ErrorKind error_kind_of_errno(int code);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  int os_code = 0;      // the system's error number; 0 for our own errors
  std::string message;  // our own text; empty for a plain system error

  // A system error: its text is the system's message + " (os error N)".
  static IoError os(int code);
  static IoError os_last();
  static IoError custom(ErrorKind kind, std::string message);
  static IoError other(std::string message) { return custom(ErrorKind::Other, std::move(message)); }

  bool is_os() const { return message.empty() && os_code != 0; }
  // The message as logs and peers see it.
  std::string text() const;
  // Names number, kind and message, for lines that want the detail.
  std::string debug() const;
};

// The system's message for an error number, without the number.
std::string os_error_message(int code);

}  // namespace vyx_common
