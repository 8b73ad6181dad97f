/*
 * Turns the kind of an index error into the three things a client sees: a text, a protocol detail
 * and a status code. Each method has its own switch over indexErrorType without a default, so a
 * new kind has to be added to all three.
 */
#include "internal/ostrel/service/operations/index_error.h"

#include "internal/base/format.h"

namespace ostrel::operations {

std::string indexError::Message() const {
  switch (errorType) {
    case indexErrorType::directoryExists:
      return "A directory with this name already exists";
    case indexErrorType::directoryTraversal:
      return "Path cannot include directory traversal";
    case indexErrorType::emptyPath:
      return "You must provide a file path";
    case indexErrorType::fileExists:
      return "A file with this name already exists";
    case indexErrorType::fileNotFound:
      return "A file with this name doesn't exist";
    case indexErrorType::invalidPath:
      return Sprintf("invalid path: %q", path);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown index error";
}

IndexError indexError::Proto() const {
  IndexError out;
  // Set before the switch, so the detail carries the path even for kinds whose text leaves it out.
  out.set_path(path);
  switch (errorType) {
    case indexErrorType::directoryExists:
      out.set_error_type(IndexError::ERROR_TYPE_DIRECTORY_EXISTS);
      break;
    case indexErrorType::directoryTraversal:
      out.set_error_type(IndexError::ERROR_TYPE_DIRECTORY_TRAVERSAL);
      break;
    case indexErrorType::emptyPath:
      out.set_error_type(IndexError::ERROR_TYPE_EMPTY_PATH);
      break;
    case indexErrorType::fileExists:
      out.set_error_type(IndexError::ERROR_TYPE_FILE_EXISTS);
      break;
    case indexErrorType::fileNotFound:
      out.set_error_type(IndexError::ERROR_TYPE_FILE_NOT_FOUND);
      break;
    case indexErrorType::invalidPath:
      out.set_error_type(IndexError::ERROR_TYPE_INVALID_PATH);
      break;
  }
  return out;
}

structerr::Error indexError::StructuredError() const {
  // Stays Unknown unless a case below matches.
  codes::Code code = codes::Unknown;
  switch (errorType) {
    case indexErrorType::directoryExists:
    case indexErrorType::fileExists:
      code = codes::AlreadyExists;
      break;
    case indexErrorType::directoryTraversal:
    case indexErrorType::emptyPath:
    case indexErrorType::invalidPath:
      code = codes::InvalidArgument;
      break;
    case indexErrorType::fileNotFound:
      code = codes::NotFound;
      break;
  }
  // The text is passed as an argument and not as the format, so a percent sign in an invalid path,
  // as in "50%d", is not read as a directive.
  return structerr::NewError(code, "%s", Message());
}

}  // namespace ostrel::operations
