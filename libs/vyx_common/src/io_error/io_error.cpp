/*
 * Represents I/O failures either as an operating system code or as a custom kind with its own
 * message, and turns both into text. For system errors only the code and its mapped kind are
 * stored; the wording is looked up when text() or debug() is called. Custom errors carry their
 * message from the start.
 */
#include "vyx_common/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "vyx_common/escaped_text.hpp"

namespace vyx_common {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Other: return "Other";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "Other";
}

// Several codes can share a kind, such as EPERM and EACCES, so the kind can't be turned back into
// a code. Unlisted codes become Other, while IoError::os still keeps the number.
ErrorKind error_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so it is covered here, and a separate case for it
    // would not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error");
}

IoError IoError::os(int code) { return IoError{error_kind_of_errno(code), code, {}}; }

// Call this directly after the failed call, since any library call in between may overwrite errno.
IoError IoError::os_last() { return os(errno); }

IoError IoError::custom(ErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string IoError::text() const {
  // Appends only: these texts are built on failure paths (such as an
  // exhausted descriptor table) and must not need anything but memory.
  if (!is_os()) return message;
  // On Linux, code 2 gives "No such file or directory (os error 2)" in the default locale.
  std::string out = os_error_message(os_code);
  out.append(" (os error ").append(std::to_string(os_code)).append(")");
  return out;
}

// Shows the kind as well, which text() leaves out: code 2 starts with "Os { code: 2, kind:
// NotFound". Messages go through quote_text in both forms.
std::string IoError::debug() const {
  std::string out;
  if (is_os()) {
    out.append("Os { code: ").append(std::to_string(os_code)).append(", kind: ").append(error_kind_name(kind));
    out.append(", message: ").append(quote_text(os_error_message(os_code))).append(" }");
    return out;
  }
  out.append("Custom { kind: ").append(error_kind_name(kind)).append(", error: ");
  out.append(quote_text(message)).append(" }");
  return out;
}

}  // namespace vyx_common
