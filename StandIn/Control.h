#pragma once

#include "CommandServer.h"
#include "Faults.h"
#include "TestHooks.h"
#include "Functions.h"
#include "Realtime.h"

namespace quelmo::standin {

// The control API for tests and the local run, on its own loopback port:
//   POST /control/flush?device=<id>      send "flush_dns" to that device's command sockets
//   GET  /control/commands               device ids with an open command socket
//   GET  /control/dying-breath           the recorded dying-breath reports
//   GET  /control/function-calls         the latest Edge Function calls (Functions.h)
//   GET  /control/resolver/<client id>   what the resolver holds for a client
//   POST /control/realtime/drop          close every realtime socket
//   GET  /control/realtime               the number of open realtime sockets
//   POST /control/faults?path=<prefix>&method=&skip=&count=&status=
//                                        fail backend requests under a path (see Faults)
//   DELETE /control/faults               forget every scripted failure
//   GET  /control/requests?path=<prefix> the requests to tables and functions (method, path,
//                                        decoded query, body), oldest first (RequestLog)
//   GET  /control/writes?path=<prefix>   the same without reads
//   DELETE /control/requests, /control/writes  forget them
class Control {
public:
    Control(CommandServer& commands, Realtime& realtime, Functions& functions, DohResolver& resolver);

    HttpReply handle(const HttpRequest& request);
    void setFaults(Faults* faults) { m_faults = faults; }
    RequestLog& requests() { return m_requests; }

private:
    Faults* m_faults = nullptr;
    CommandServer& m_commands;
    Realtime& m_realtime;
    Functions& m_functions;
    DohResolver& m_resolver;
    RequestLog m_requests;
};

// A small square PNG for /s2/favicons, its colour taken from the domain.
QByteArray faviconPng(const QString& domain, int size);

} // namespace quelmo::standin
