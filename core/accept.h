// The accept loop: each admitted browser connection goes to a request thread of its own.
#pragma once

struct ClientContext;

// One turn of the accept loop on ctx.lsocket: waits while QV_MAX_REQUEST_THREADS threads run,
// accepts one connection, and hands it (when the access rules admit its peer) to processRequest.
void waitConnection(ClientContext& ctx);
