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

// Keeps the kernel's receive stamps switched on for as long as this process lives,
// through one socket of its own that asks for them. The kernel switches them on for
// the whole machine a moment after the first socket asks (and off again after the
// last one closes), and fills in the moment of reading for a datagram that came in
// between: without this, the first reply of each run, on sockets opened per run, would
// be stamped when it was read. Call it well before the first run; more calls do
// nothing. Failing is harmless: stamps then depend on the run's own sockets.
void KeepArrivalStampsOn();

// recvfrom() that also gives the datagram's arrival on the steady clock: the moment
// of reading minus the stamp's age. The age is clamped so that the arrival is never
// before `notBefore` (when the request went out) nor after the reading, so a wall
// clock stepped in between cannot make a trip negative; without a stamp, the arrival
// is the moment of reading.
ssize_t RecvWithArrival(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen,
                        std::chrono::steady_clock::time_point notBefore,
                        std::chrono::steady_clock::time_point* arrival);

}  // namespace orvane::checker
