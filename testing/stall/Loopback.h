#pragma once

namespace zdtest {

// A TCP socket listening on a port of the system's choosing on 127.0.0.1,
// its receive buffer set to `receiveBuffer` bytes when given (accepted
// connections inherit it): the descriptor, or -1. `port` gets the port.
int listenOnLoopback(int *port, int receiveBuffer = 0);

} // namespace zdtest
