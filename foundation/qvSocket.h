// A small object around one blocking IPv4 TCP socket: the settings server listens, accepts, reads
// the request and sends its answers with it. Its diagnostics go to standard output, not to the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net.h"

// Set once the socket library has been started by a qvSocket (it has no effect where the socket
// interface needs no start).
extern std::atomic<bool> bWSAInitOK;

class qvSocket {
 public:
  qvSocket();
  ~qvSocket();
  qvSocket(const qvSocket&) = delete;
  qvSocket& operator=(const qvSocket&) = delete;

  // A listening socket on all local IPv4 interfaces (or only on ipNet, in network byte order), in
  // blocking mode.
  bool Listen(int port, std::uint32_t ipNet = 0);
  // The local port of a bound socket (the one the system chose for Listen(0)); 0 without one.
  std::uint16_t Port() const;
  // Limit how long each later Recv (Send) may wait, as plat::SetRecvLimit does; one that runs out
  // fails.
  bool SetRecvLimit(plat::Deadline each);
  bool SetSendLimit(plat::Deadline each);
  // Waits for the next connection on this listening socket and hands it to wsAccept. When the
  // listening socket is closed during the wait, reports true with an unusable connection.
  bool Accept(qvSocket& wsAccept);
  // One receive of at most iLength bytes into s; false (and s empty) when the peer closed or failed.
  bool Recv(std::string& s, int iLength);
  // One send of all of s; true when the system took every byte.
  bool Send(const std::string& s);
  // The peer's IPv4 address of an accepted connection, network byte order in memory; 0 otherwise.
  int ip();
  // Ends the socket. A listening socket is closed so that an Accept waiting on it in another thread
  // returns at once; a connection is shut down in both directions first.
  int Close();

 private:
  // Read by a thread waiting in Accept while another closes the socket, hence atomic.
  std::atomic<plat::Socket> m_sck{plat::kNoSocket};
  std::uint32_t m_IP = 0;
  std::atomic<bool> m_bListening{false};
};
