#include "web_fixtures.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "web/basic_auth.hpp"

namespace quenlor::web::testing {

const Pki& pki() {
  static const Pki made = [] {
    Pki pki;
    pki.passwordHash = newBcryptHash("secret", 4).value();
    return pki;
  }();
  return made;
}

BoundSocket::BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Files::Files(const std::string& yaml) {
  folder.write("server.crt", pki().server.certPem);
  folder.write("server.key", pki().server.keyPem);
  folder.write("other.key", pki().otherServer.keyPem);
  folder.write("ca.crt", pki().ca.certPem);
  folder.write("locked.key", encryptedKey(pki().server.keyPem, "passphrase"));
  folder.write("not-pem.txt", "hello\n");
  folder.write("a-folder/.keep", "");
  config = folder.write("web.yml", yaml);
}

}  // namespace quenlor::web::testing
