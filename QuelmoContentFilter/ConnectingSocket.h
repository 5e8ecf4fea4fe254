#pragma once

#include "PacketFlow.h"


namespace quelmo {

// Ends the local socket that is connecting over `connection` (sent out through interface
// `outInterface`, 0: any), as `ss -K` does: its connect fails at once ("Software caused
// connection abort") instead of sending its SYN again for minutes. 0 = ended, else the errno of
// why not (ENOENT: no such socket any more; EOPNOTSUPP: a kernel without socket destruction;
// EPERM: no CAP_NET_ADMIN).
int abortConnectingSocket(const TcpConnection& connection, unsigned outInterface);

} // namespace quelmo
