#include "ConnectingSocket.h"

#include "SocketDiag.h"

#include <netinet/in.h>

namespace quelmo {

int abortConnectingSocket(const TcpConnection& connection, unsigned outInterface)
{
    DiagSocket socket;
    socket.family = connection.family;
    socket.protocol = IPPROTO_TCP;
    socket.local = connection.local;
    socket.remote = connection.remote;
    socket.localPort = connection.localPort;
    socket.remotePort = connection.remotePort;
    // Matches a socket bound to that interface as well as one bound to none.
    socket.device = outInterface;
    return socketdiag::destroy(socket);
}

} // namespace quelmo
