// The user's secret store on POSIX: libsodium's secretbox with a random key kept in a file that only
// the user can read, under the user's home directory (taken from the password database, never from
// the environment).
#include "platform/secret.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

namespace {

std::string HomeDirectory() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir)
    return std::string();
  return pw.pw_dir;
}

bool EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadExact(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteExact(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Loads the user's key, making it on first use. The file is created exclusively with mode 0600, so
// two processes starting at once agree on one key.
bool LoadKey(unsigned char key[crypto_secretbox_KEYBYTES]) {
  static std::mutex keyMutex;
  std::lock_guard<std::mutex> lock(keyMutex);
  if (::sodium_init() < 0) return false;
  const std::string home = HomeDirectory();
  if (home.empty()) return false;
  const std::string config = home + "/.config";
  const std::string dir = config + "/QuorvelClient";
  const std::string path = dir + "/secret.key";
  if (!EnsurePrivateDir(config) || !EnsurePrivateDir(dir)) return false;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    // A key that others could read, or that belongs to someone else, protects nothing.
    const bool private_ = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() &&
                          (st.st_mode & 077) == 0 && st.st_size == crypto_secretbox_KEYBYTES;
    const bool ok = private_ && ReadExact(fd, key, crypto_secretbox_KEYBYTES);
    ::close(fd);
    return ok;
  }
  if (errno != ENOENT) return false;

  const std::string tmp = path + ".new" + std::to_string(::getpid());
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::randombytes_buf(key, crypto_secretbox_KEYBYTES);
  bool ok = WriteExact(fd, key, crypto_secretbox_KEYBYTES) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // link() fails when another process made its key first; then that key is the one to use.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) ok = false;
  ::unlink(tmp.c_str());
  if (ok) return true;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ok = ReadExact(fd, key, crypto_secretbox_KEYBYTES);
  ::close(fd);
  return ok;
}

}  // namespace

bool ProtectSecret(const std::string& clear, std::string* sealed) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!LoadKey(key)) return false;
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  ::randombytes_buf(p, crypto_secretbox_NONCEBYTES);
  ::crypto_secretbox_easy(p + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), p, key);
  ::sodium_memzero(key, sizeof key);
  *sealed = std::move(out);
  return true;
}

bool UnprotectSecret(const std::string& sealed, std::string* clear) {
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!LoadKey(key)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = ::crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(out.data()), p + crypto_secretbox_NONCEBYTES,
      sealed.size() - crypto_secretbox_NONCEBYTES, p, key);
  ::sodium_memzero(key, sizeof key);
  if (rc != 0) return false;
  *clear = std::move(out);
  return true;
}

}  // namespace plat
