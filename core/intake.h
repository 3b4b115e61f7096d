// Request intake: the body of the thread that serves one browser connection.
#pragma once

struct ClientContext;

// The request thread: takes the ThreadArgs record the accept loop made (and its client's context
// from it), serves the one request and frees the record, its buffer and both sockets. Returns 0.
int processRequest(void* lpSocket);
// The picture quality asked of the service, from the option "JpgLvl": 2, 1 or 4.
int getJPEGCompressLevel(ClientContext& ctx);
