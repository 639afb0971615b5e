#pragma once
// When a datagram really arrived: the kernel stamps each one as it reaches the socket
// (SO_TIMESTAMPNS, on the wall clock), and the stamp's age when we read it is taken
// off a monotonic reading. Round trips then leave out how long this process took to
// wake up and read, which on a busy machine is often more than the trip itself.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>

namespace orvane::checker {

// Asks the kernel to stamp each datagram `fd` receives. Failing is harmless.
void EnableArrivalStamps(int fd);

// recvfrom() that also gives the datagram's arrival on the steady clock: the moment
// of reading minus the stamp's age. The age is clamped so that the arrival is never
// before `notBefore` (when the request went out) nor after the reading, so a wall
// clock stepped in between cannot make a trip negative; without a stamp, the arrival
// is the moment of reading.
ssize_t RecvWithArrival(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen,
                        std::chrono::steady_clock::time_point notBefore,
                        std::chrono::steady_clock::time_point* arrival);

}  // namespace orvane::checker
