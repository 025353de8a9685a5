// Handshake parsing on arbitrary bytes: the client's reply check, the server's
// hello check, and (with the MAC made valid by the harness, so that the fuzzer
// reaches the key exchange) arbitrary public keys on both sides.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bond/handshake.h"
#include "bond/handshake_server.h"
#include "crypto/hash.h"

using namespace korvane;

namespace {

const AuthKey kKey = authKeyFromPsk("fuzz");

const helloMessage& fixedHello() {
  static const helloMessage hello = buildHello(kKey, 2).value();
  return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::vector<uint8_t> body(data + 1, data + size);
  const helloMessage& hello = fixedHello();

  switch (mode) {
    case 0: {  // a reply as received
      auto ch = finishHandshake(hello.signedPart, hello.privateKey, body, kKey);
      if (ch) std::abort();  // would need a forged MAC
      break;
    }
    case 1: {  // a hello as received
      if (parseHello(body, kKey)) std::abort();
      break;
    }
    case 2: {  // a reply with a valid MAC: reaches the key schedule
      body.resize(kHelloSize);
      body[0] = 2;
      body[1] = kMsgHelloReply;
      body[2] = hello.signedPart[2];
      auto mac = crypto::hmacSha256(kKey, {hello.signedPart, std::span(body).first(kHelloSignedSize)});
      std::copy(mac.begin(), mac.end(), body.begin() + kHelloSignedSize);
      auto ch = finishHandshake(hello.signedPart, hello.privateKey, body, kKey);
      if (ch && !*ch) std::abort();
      if (!ch && ch.error().is(authenticationFailedError())) std::abort();
      break;
    }
    case 3: {  // a hello with a valid MAC: the server answers or refuses the key
      body.resize(kHelloSize);
      body[0] = 2;
      body[1] = kMsgHello;
      auto mac = crypto::hmacSha256(kKey, std::span(body).first(kHelloSignedSize));
      std::copy(mac.begin(), mac.end(), body.begin() + kHelloSignedSize);
      auto info = parseHello(body, kKey);
      if (!info) std::abort();
      helloReplayGuard guard;
      (void)guard.admit(*info, 1'800'000'000);
      auto answer = answerHello(*info, kKey);
      if (answer) {
        if (answer->reply[2] != info->slot || !answer->ch) std::abort();
      }
      break;
    }
  }
  return 0;
}
