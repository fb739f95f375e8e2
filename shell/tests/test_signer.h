// A minisign key pair made for a test, and signatures in minisign's file form, so the update
// tests can sign their own releases.
#pragma once
#include <sodium.h>

#include <string>

#include "common/base64.h"

namespace qbtest {

struct TestSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  TestSigner() {
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(pk, sk);
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The configuration's form: Base64 of the two-line public-key file.
  std::string public_key() const {
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return qb::base64_encode("untrusted comment: minisign public key: test\n" + qb::base64_encode(raw) + "\n");
  }

  // Base64 of a signature file over `data`; prehashed (BLAKE2b-512) like minisign's default.
  std::string sign(const std::string& data, bool prehashed = true, const std::string& comment = "timestamp:1\tfile:quambrixel",
                   const std::string* id = nullptr) const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    const std::string s(reinterpret_cast<const char*>(sig), sizeof sig);
    const std::string global_msg = s + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    const std::string line = qb::base64_encode(std::string(prehashed ? "ED" : "Ed") + (id ? *id : key_id) + s);
    return qb::base64_encode("untrusted comment: signature from test key\n" + line + "\ntrusted comment: " + comment + "\n" +
                             qb::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  }
};

}  // namespace qbtest
