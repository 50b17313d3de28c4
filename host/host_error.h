// The failures the host library reports: each names its cause, ready to show to a user.
// Exceptions are used on this side of the boundary only: nothing thrown by a sink crosses into
// the module; it is held and rethrown once fltLoad has returned.
#ifndef MIRL_HOST_HOST_ERROR_H
#define MIRL_HOST_HOST_ERROR_H

#include <stdexcept>

namespace mirl {

// A failure that names its cause; the message is ready to show to a user.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by loadRows when the cancel flag was raised during the load.
class LoadCancelled : public HostError {
 public:
  LoadCancelled() : HostError("interrupted") {}
};

}  // namespace mirl

#endif  // MIRL_HOST_HOST_ERROR_H
