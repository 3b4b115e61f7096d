#include "core/qvcKernel.h"

// placeholder: built by the proxy core work.
int processRequest(void* lpSocket) {
  auto* args = static_cast<ThreadArgs*>(lpSocket);
  plat::ShutdownBoth(args->sckBrowser);
  plat::Close(args->sckBrowser);
  {
    qvLock lock(mtxSocketSet);
    setClientSockets.erase(args->sckBrowser);
  }
  delete args;
  return 0;
}
int getJPEGCompressLevel() { return 2; }
