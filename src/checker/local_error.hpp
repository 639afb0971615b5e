#pragma once
// Failures of the program itself rather than of the network it measures: out of
// descriptors, memory or tasks. A check that fails this way measured nothing, and
// the cycle is not scored (the aggregator keeps the report it has).

#include <cerrno>
#include <string>

#include "util/error.hpp"

namespace orvane::checker {

// True for the errno values that mean this process, or the machine, is out of a
// resource of its own: EMFILE, ENFILE, ENOMEM, ENOBUFS.
inline bool LocalResourceErrno(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

// `message` as an error of kind LocalResource when `err` is one of those values,
// else of kind Other.
inline util::Error ErrnoKindError(std::string message, int err) {
  return util::Error(std::move(message), LocalResourceErrno(err) ? util::ErrorKind::LocalResource : util::ErrorKind::Other);
}

}  // namespace orvane::checker
